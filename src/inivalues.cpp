#include "inivalues.h"

#include <QList>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QVariant>
#include <QVariantList>

namespace {

// The blanks skipped before a line and after a comment.
bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The blanks QByteArray::trimmed() and number parsing skip.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of the text: [start, end), and where its first '=' outside quotes is (-1: none).
struct Line {
  int start = 0;
  int end = 0;
  int equals = -1;
};

// Reads the next line from *pos. Blank lines and lines that begin with ';' are skipped; a
// line ends at a line break or a ';' outside quotes, or at the end of the text. Quotes may hold
// line breaks, and a '\' takes the next byte (a CRLF or LFCR pair as one) into the line.
// false at the end of the text, which ends at size.
bool nextLine(const char* bytes, int size, int* pos, Line* line) {
  int start = *pos;
  while (start < size && isLineBlank(bytes[start])) ++start;
  int equals = -1;
  bool quoted = false;
  int i = start;
  while (i < size) {
    const char c = bytes[i];
    if (c == ';' && i == start) {
      while (i < size && bytes[i] != '\n' && bytes[i] != '\r') ++i;
      while (i < size && isLineBlank(bytes[i])) ++i;
      start = i;
      continue;
    }
    if ((c == '\n' || c == '\r') && i == start) {
      start = ++i;
      continue;
    }
    if ((c == '\n' || c == '\r' || c == ';') && !quoted) break;
    ++i;
    if (c == '=') {
      if (!quoted && equals < 0) equals = i - 1;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i < size) {
      const char next = bytes[i++];
      if (i < size && ((next == '\n' && bytes[i] == '\r') || (next == '\r' && bytes[i] == '\n')))
        ++i;
    }
  }
  *pos = i;
  line->start = start;
  line->end = i;
  line->equals = equals;
  return i > start;
}

// A %-escape's digits as QByteArray::toInt(16) reads them: blanks around, a sign, a "0x" and
// the text ends at a NUL byte. false when they are no such number.
bool escapeNumber(const char* digits, int count, int* value) {
  const char* end = digits + count;
  const char* p = digits;
  while (p < end && *p && isSpace(*p)) ++p;
  if (p == end || !*p) return false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  int number = 0;
  bool any = false;
  for (; p < end && *p && hexDigit(*p) >= 0; ++p) {
    number = number * 16 + hexDigit(*p);
    any = true;
  }
  if (!any) return false;
  while (p < end && *p && isSpace(*p)) ++p;
  if (p < end && *p) return false;
  *value = negative ? -number : number;
  return true;
}

// A group or key name of the text: "%XX" and "%UXXXX" stand for that character, '\' for '/',
// every other byte for its Latin-1 character.
QString unescapedName(const char* bytes, int from, int to) {
  QString name;
  name.reserve(to - from);
  int i = from;
  while (i < to) {
    const char c = bytes[i];
    if (c == '\\') {
      name += QLatin1Char('/');
      ++i;
      continue;
    }
    if (c != '%' || i == to - 1) {
      name += QLatin1Char(c);
      ++i;
      continue;
    }
    int first = i + 1;
    int count = 2;
    if (bytes[first] == 'U') {
      ++first;
      count = 4;
    }
    int value = 0;
    if (first + count > to || !escapeNumber(bytes + first, count, &value)) {
      name += QLatin1Char('%');
      ++i;
      continue;
    }
    name += QChar(static_cast<ushort>(value & 0xffff));
    i = first + count;
  }
  return name;
}

// Removes the blanks at the end of text that come after its first limit characters.
void chopBlanks(QString* text, int limit) {
  int n = text->size();
  while (n > limit && (text->at(n - 1) == QLatin1Char(' ') || text->at(n - 1) == QLatin1Char('\t')))
    --n;
  text->truncate(n);
}

// The value text of [from, to): unquoted, unescaped, and split at commas outside quotes. The
// blanks before a value and after a closing quote go, so do those at the end of an unquoted
// value (not those that an escape made). true with *list set when it held a comma.
bool unescapedValue(const char* bytes, int from, int to, QTextCodec* codec, QString* value,
                    QStringList* list) {
  struct Escape {
    char name;
    char value;
  };
  static const Escape kEscapes[] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                    {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                    {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
  bool isList = false;
  bool inQuotes = false;
  bool quoted = false;  // the current item had a quote
  int i = from;
  const auto skipBlanks = [&] {
    while (i < to && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
  };
  skipBlanks();
  int keep = 0;        // characters of *value that the blanks at its end may not take
  bool ended = false;  // the text ended inside an escape: the blanks stay
  while (i < to && !ended) {
    const char c = bytes[i];
    if (c == '\\') {
      if (++i >= to) {
        ended = true;
        break;
      }
      const char name = bytes[i++];
      bool known = false;
      for (const Escape& escape : kEscapes) {
        if (escape.name == name) {
          *value += QLatin1Char(escape.value);
          known = true;
          break;
        }
      }
      if (!known) {
        const bool hex = name == 'x';
        if (hex && i >= to) {
          ended = true;
          break;
        }
        if ((hex && hexDigit(bytes[i]) >= 0) || (name >= '0' && name <= '7')) {
          quint32 number = hex ? 0 : static_cast<quint32>(name - '0');
          const quint32 base = hex ? 16 : 8;
          while (i < to && (hex ? hexDigit(bytes[i]) >= 0 : bytes[i] >= '0' && bytes[i] <= '7')) {
            number =
                number * base + static_cast<quint32>(hex ? hexDigit(bytes[i]) : bytes[i] - '0');
            ++i;
          }
          *value += QChar(static_cast<ushort>(number & 0xffff));
          if (i >= to) {
            ended = true;
            break;
          }
        } else if ((name == '\n' || name == '\r') && i < to &&
                   (bytes[i] == '\n' || bytes[i] == '\r') && bytes[i] != name) {
          ++i;
        }
      }
      keep = value->size();
      continue;
    }
    if (c == '"') {
      ++i;
      quoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipBlanks();
        keep = value->size();
      }
      continue;
    }
    if (c == ',' && !inQuotes) {
      if (!quoted) chopBlanks(value, keep);
      if (!isList) list->clear();
      isList = true;
      *list << *value;
      value->clear();
      quoted = false;
      ++i;
      skipBlanks();
      keep = 0;
      continue;
    }
    int j = i + 1;
    while (j < to && bytes[j] != '\\' && bytes[j] != '"' && bytes[j] != ',') ++j;
    *value += codec ? codec->toUnicode(bytes + i, j - i) : QString::fromLatin1(bytes + i, j - i);
    i = j;
  }
  if (!ended && !quoted) chopBlanks(value, keep);
  if (isList) *list << *value;
  return isList;
}

// The items between the parentheses of "@Rect(1 2 3 4)" and its kind, split at blanks; open
// is where the '(' is.
QStringList arguments(const QString& text, int open) {
  QStringList items;
  QString item;
  for (int i = open + 1; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char(')')) {
      items << item;
    } else if (c == QLatin1Char(' ')) {
      items << item;
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

QVariant valueOf(const QString& text) {
  if (text.startsWith(QLatin1Char('@'))) {
    if (text.endsWith(QLatin1Char(')'))) {
      if (text.startsWith(QLatin1String("@ByteArray(")))
        return QVariant(text.mid(11, text.size() - 12).toLatin1());
      if (text.startsWith(QLatin1String("@String("))) return QVariant(text.mid(8, text.size() - 9));
      if (text.startsWith(QLatin1String("@Variant(")) ||
          text.startsWith(QLatin1String("@DateTime(")))
        return QVariant();
      if (text.startsWith(QLatin1String("@Rect("))) {
        const QStringList a = arguments(text, 5);
        if (a.size() == 4)
          return QVariant(QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()));
      } else if (text.startsWith(QLatin1String("@Size("))) {
        const QStringList a = arguments(text, 5);
        if (a.size() == 2) return QVariant(QSize(a[0].toInt(), a[1].toInt()));
      } else if (text.startsWith(QLatin1String("@Point("))) {
        const QStringList a = arguments(text, 6);
        if (a.size() == 2) return QVariant(QPoint(a[0].toInt(), a[1].toInt()));
      } else if (text == QLatin1String("@Invalid()")) {
        return QVariant();
      }
    }
    if (text.startsWith(QLatin1String("@@"))) return QVariant(text.mid(1));
  }
  return QVariant(text);
}

// A comma list: its strings, "@@" read as '@'; one item with a single '@' in front makes it a
// list of values, each read as valueOf reads one.
QVariant listOf(const QStringList& items) {
  QStringList strings = items;
  for (QString& item : strings) {
    if (!item.startsWith(QLatin1Char('@'))) continue;
    if (item.size() >= 2 && item.at(1) == QLatin1Char('@')) {
      item.remove(0, 1);
      continue;
    }
    QVariantList values;
    values.reserve(items.size());
    for (const QString& each : items) values << valueOf(each);
    return values;
  }
  return strings;
}

// A key as QSettings looks it up: without empty levels, leading or trailing '/'.
QString lookedUp(const QString& key) {
  return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

// Every key that is there, with the value QSettings gives by that name.
QVariantMap valuesByName(const QMap<QString, QVariant>& parsed) {
  QVariantMap values;
  for (auto k = parsed.cbegin(); k != parsed.cend(); ++k)
    values.insert(k.key(), k.key().isEmpty() ? QVariant() : parsed.value(lookedUp(k.key())));
  return values;
}

}  // namespace

QVariantMap readIniValues(const QByteArray& text, bool* whole) {
  if (whole) *whole = true;
  const char* bytes = text.constData();
  const int size = text.size();
  // A UTF-8 BOM makes the values UTF-8. It is passed over in the search for the first group's
  // name only: the lines before it are read from the first byte on, the BOM in the first.
  const bool bom = text.startsWith("\xef\xbb\xbf");
  QTextCodec* codec = bom ? QTextCodec::codecForName("UTF-8") : nullptr;
  int pos = bom ? 3 : 0;
  bool first = bom;
  // The lines of each group, in the order of the text; groups of one name are one group.
  // (A QMap's values stay where they are as other keys come: group points into it.)
  QMap<QString, QList<Line>> groups;
  QList<Line>* group = &groups[QString()];
  Line line;
  while (nextLine(bytes, size, &pos, &line)) {
    if (bytes[line.start] != '[') {
      if (!first) group->append(line);
      continue;
    }
    if (first) {
      first = false;
      int from = 0;
      Line before;
      while (nextLine(bytes, line.start, &from, &before)) group->append(before);
    }
    int close = line.start + 1;
    while (close < line.end && bytes[close] != ']') ++close;
    const QByteArray header = text.mid(line.start + 1, close - line.start - 1).trimmed();
    QString name;
    if (header.compare("%general", Qt::CaseInsensitive) == 0)
      name = QString::fromLatin1(header.mid(1)) + QLatin1Char('/');
    else if (header.compare("general", Qt::CaseInsensitive) != 0)
      name = unescapedName(header.constData(), 0, header.size()) + QLatin1Char('/');
    group = &groups[name];
  }

  if (first) {
    int from = 0;
    while (nextLine(bytes, size, &from, &line)) group->append(line);
  }
  // Group by group in the order of their names, as QSettings parses them: of two lines that
  // give one key, the later one wins. Every key holds its group's name: the lines whose keys
  // would pass kMaxIniKeyCharacters in all are left out.
  QMap<QString, QVariant> parsed;
  qint64 keyCharacters = 0;
  for (auto g = groups.cbegin(); g != groups.cend(); ++g) {
    for (const Line& l : g.value()) {
      if (l.equals < 0) continue;
      int keyEnd = l.equals;
      while (keyEnd > l.start && (bytes[keyEnd - 1] == ' ' || bytes[keyEnd - 1] == '\t')) --keyEnd;
      keyCharacters += g.key().size() + (keyEnd - l.start);
      if (keyCharacters > kMaxIniKeyCharacters) {
        if (whole) *whole = false;
        return valuesByName(parsed);
      }
      const QString key = g.key() + unescapedName(bytes, l.start, keyEnd);
      QString value;
      QStringList list;
      parsed.insert(key, unescapedValue(bytes, l.equals + 1, l.end, codec, &value, &list)
                             ? listOf(list)
                             : valueOf(value));
    }
  }
  return valuesByName(parsed);
}
