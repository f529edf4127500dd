// The reader of an update.ini's text against QSettings itself: for files that QSettings wrote
// and for texts that a user or another program writes, it gives the map of "group/key" to
// value that QSettings gives for the same file (every key, the type and the value).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include "inivalues.h"

namespace {

class IniValuesTest : public ::testing::Test {
 protected:
  // A file name of its own for each file: QSettings keeps what it read or wrote of a file by
  // its name, for every QSettings of the process.
  QString newFile() { return dir.filePath(QStringLiteral("%1.ini").arg(++files)); }
  // What QSettings gives for a file that holds text, which it has not seen before.
  QVariantMap settingsOf(const QByteArray& text) {
    const QString name = newFile();
    QFile file(name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    const QSettings settings(name, QSettings::IniFormat);
    QVariantMap values;
    for (const QString& key : settings.allKeys()) values.insert(key, settings.value(key));
    return values;
  }
  // The text of the file that QSettings writes with these values.
  QByteArray writtenBy(const QVariantMap& values) {
    const QString name = newFile();
    {
      QSettings settings(name, QSettings::IniFormat);
      for (auto v = values.cbegin(); v != values.cend(); ++v) settings.setValue(v.key(), v.value());
    }
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // A map as text, every key with the type and the value of its value.
  static std::string shown(const QVariantMap& values) {
    QString text;
    QDebug(&text) << values;
    return text.toStdString();
  }
  QTemporaryDir dir;
  int files = 0;
};

// Values as the updater and its users set them, each written by QSettings under a group.
const QVariant kWrittenValues[] = {
    QStringLiteral("  leading"),
    QStringLiteral("trailing  "),
    QStringLiteral("in  ner"),
    QStringLiteral("\ttabs\t"),
    QStringLiteral("Gr\u00fc\u00dfe, caf\u00e9, \u65e5\u672c"),
    QStringLiteral("say \"hi\""),
    QStringLiteral("\""),
    QStringLiteral("C:\\path\\to\\"),
    QStringLiteral("a=b=c"),
    QStringLiteral("a;b ; c"),
    QStringLiteral("100% %41 %U0041"),
    QStringLiteral("a,b"),
    QStringLiteral(" a , b ,"),
    QStringLiteral("@start"),
    QStringLiteral("@@twice"),
    QStringLiteral("@ByteArray(x)"),
    QStringLiteral("@Invalid()"),
    QString(),
    QStringLiteral("/tmp/korvane_temp_0/../korvane_temp_1/./x"),
    QStringLiteral("../../"),
    QStringLiteral("line\nbreak\r\nand\rreturn"),
    QStringLiteral("\x01\x1f\x7f"),
    QStringLiteral("0042"),
    QStringLiteral("true"),
    641,
    -7,
    true,
    false,
    QStringList{QStringLiteral("one"), QStringLiteral(" two "), QStringLiteral("th,ree")},
    QStringList{QStringLiteral("single")},
    QStringList(),
    QByteArray("bytes\0and \xff", 11),
};

TEST_F(IniValuesTest, FilesThatQSettingsWroteReadAsQSettingsReadsThem) {
  for (const QVariant& value : kWrittenValues) {
    SCOPED_TRACE(shown(QVariantMap{{QStringLiteral("value"), value}}));
    const QByteArray text = writtenBy({{QStringLiteral("current/value"), value},
                                       {QStringLiteral("top"), value},
                                       {QStringLiteral("current/after"), QStringLiteral("next")}});
    ASSERT_FALSE(text.isEmpty());
    const QVariantMap read = readIniValues(text);
    EXPECT_EQ(shown(read), shown(settingsOf(text)));
    EXPECT_EQ(read.value(QStringLiteral("current/after")), QStringLiteral("next"));
  }
}

// Group and key names that the file spells in escapes.
const char* const kWrittenNames[] = {
    "Channel/alpha",
    "with space/and key",
    "gr\u00fcn/\u00e9t\u00e9",
    "per%cent/100%",
    "a=b/c;d",
    "quo\"te/com,ma",
    "General/key",
    "deep/er/key",
    "UPPER/Lower",
    "@at/[brackets]",
};

TEST_F(IniValuesTest, NamesThatQSettingsWroteReadAsQSettingsReadsThem) {
  QVariantMap values;
  for (const char* key : kWrittenNames)
    values.insert(QString::fromUtf8(key), QString::fromUtf8(key).toUpper());
  const QByteArray text = writtenBy(values);
  const QVariantMap read = readIniValues(text);
  EXPECT_EQ(shown(read), shown(settingsOf(text)));
  for (const char* key : kWrittenNames)
    EXPECT_EQ(read.value(QString::fromUtf8(key)), QString::fromUtf8(key).toUpper()) << key;
}

struct TextCase {
  const char* name;
  QByteArray text;
};

const char kNulBytes[] = "[g]\nk=a\0b\n[general\0x]\nn=1\n[\0]\nm=2\n%\0=3\n";

// Texts as a user or another program writes them.
const TextCase kTexts[] = {
    {"Empty", ""},
    {"OnlyComments", "; a comment\n;another\n\n"},
    {"TheUpdatersRecord",
     "[current]\nversion=641\ndir=/tmp/korvane_temp_0\nkv3dir=/Applications/Korvane 3 "
     "Client.app/Contents/SharedSupport/update.app/Contents/MacOS/../../../../\n"
     "type=client_macosx\n"},
    {"OddSpacing", "  [ Channel ]  \n\t alpha \t=\t http://127.0.0.1:9/a/ \t\n  beta=  true\n"},
    {"Comments", "; first\n[Channel]\n;alpha=http://no\nalpha=http://yes ; after\n# hash=1\n"},
    {"NoFinalNewline", "[update]\nstreams=3"},
    {"Crlf", "[current]\r\nversion=641\r\ndir=/tmp/korvane_temp_0\r\n\r\n[update]\r\nproxy=\r\n"},
    {"LoneCarriageReturns", "[update]\rstreams=2\rproxy=http://p:1\r"},
    {"DuplicateKeys", "[update]\nstreams=2\nstreams=5\n"},
    {"DuplicateGroups", "[update]\nstreams=2\n[Channel]\nbeta=1\n[update]\nstreams=4\nproxy=x\n"},
    {"GeneralIsTheTopLevel", "top=1\n[General]\nalso=2\n[general]\nthird=3\n[%General]\nk=4\n"},
    {"KeysOutsideAGroup", "streams=2\nupdate/streams=3\n[update]\nproxy=p\n"},
    {"SlashKeyAndGroupGiveOneKey", "[update]\nstreams=3\n[General]\nupdate/streams=1\n"},
    {"LinesWithoutEquals", "[update]\nstreams\nproxy = p\njust words\n=\n=nokey\n"},
    {"CaseOfNames", "[Channel]\nbeta=true\nBeta=false\n[channel]\nbeta=no\n"},
    {"Quotes", "[q]\na=\"  spaced  \"\nb=\"semi;colon, comma\"\nc=\"open\nd=x\"y\"z\n"},
    {"QuoteAcrossLines", "[q]\na=\"one\ntwo\"\nb=2\n"},
    {"Escapes", "[e]\na=tab\\tnew\\nline\nb=\\x41\\x263a\nc=\\101\\0end\nd=back\\\\slash\ne=x\\\n"},
    {"ContinuedLine", "[e]\na=one\\\ntwo\nb=three\\\r\nfour\n"},
    {"Lists", "[l]\na=1,2,3\nb= x , y ,\nc=\"p,q\",r\nd=,\ne=@x,y\nf=@@x,y\n"},
    {"AtForms",
     "[v]\na=@ByteArray(raw)\nb=@String(s)\nc=@Invalid()\nd=@Rect(1 2 3 4)\ne=@Size(5 6)\n"
     "f=@Point(7 8)\ng=@@at\nh=@Rect(1 2)\ni=@unknown\n"},
    {"PercentNames", "[with%20space]\nk%3Dv=1\n%U00e9t%U00E9=2\nbad%zz=3\nend%=4\nback\\slash=5\n"},
    {"NonAsciiBytes", "[g]\nname=caf\xc3\xa9 \xff\n\xc3\xa9=key\n"},
    {"Utf8Bom", "\xef\xbb\xbf[Channel]\nalpha=caf\xc3\xa9\n"},
    {"Utf8BomBeforeAKey",
     "\xef\xbb\xbf"
     "top=\xc3\xa9\n[g]\nk=v\n"},
    {"UnclosedGroup", "[update\nstreams=2\n[ok]x\ny=1\n"},
    {"EmptyGroupName", "[]\nk=v\n"},
    {"NulBytes", QByteArray(kNulBytes, sizeof kNulBytes - 1)},
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class IniTextTest : public IniValuesTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(IniTextTest, ReadsAsQSettingsReadsTheFile) {
  const QByteArray& text = GetParam().text;
  EXPECT_EQ(shown(readIniValues(text)), shown(settingsOf(text)));
}

INSTANTIATE_TEST_SUITE_P(Texts, IniTextTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Every key holds its group's name: a long name over many keys would take memory without
// bound. The keys are read up to kMaxIniKeyCharacters in all (as QSettings reads them), the
// lines past it left out.
TEST_F(IniValuesTest, KeysAreReadUpToTheBoundOfTheirCharacters) {
  const QString group = QString(64 * 1024 - 1, QLatin1Char('g')) + QLatin1Char('/');
  const auto key = [](int n) { return QStringLiteral("k%1").arg(n, 5, 10, QLatin1Char('0')); };
  const int fit = static_cast<int>(kMaxIniKeyCharacters / (group.size() + key(0).size()));
  QByteArray text = '[' + group.chopped(1).toLatin1() + "]\n";
  for (int n = 0; n < fit; ++n) text += key(n).toLatin1() + "=v\n";
  bool whole = false;
  const QVariantMap inside = readIniValues(text, &whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(inside.size(), fit);
  EXPECT_EQ(inside.value(group + key(fit - 1)), QStringLiteral("v"));
  EXPECT_TRUE(inside == settingsOf(text));

  const QVariantMap past = readIniValues(text + key(fit).toLatin1() + "=v\n", &whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(past.size(), fit);
  EXPECT_EQ(past.value(group + key(fit - 1)), QStringLiteral("v"));
  EXPECT_FALSE(past.contains(group + key(fit)));
}

// The data-stream forms, which only QSettings's own writer makes, are not decoded: they read
// as values that are not set.
TEST_F(IniValuesTest, DataStreamFormsReadAsNotSet) {
  const QVariantMap read =
      readIniValues("[v]\na=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\nb=@DateTime(x)\nc=kept\n");
  EXPECT_EQ(shown(read), shown(QVariantMap{{QStringLiteral("v/a"), QVariant()},
                                           {QStringLiteral("v/b"), QVariant()},
                                           {QStringLiteral("v/c"), QStringLiteral("kept")}}));
}

}  // namespace
