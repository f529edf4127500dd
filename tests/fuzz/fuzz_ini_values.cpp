// The reader of an update.ini's text from hostile bytes, up to the bound of an update.ini that
// is read: nothing may read outside the input, and the map it gives must be the one QSettings
// gives for a file that holds the same bytes (every key, its type and its value). Texts that
// hold the data-stream forms (@Variant(, @DateTime(), which the reader does not decode, and
// those whose keys pass the reader's bound of their characters are only read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include "inivalues.h"

namespace {

// The bound of an update.ini that is read (UpdateIniData::kMaxIniBytes).
const size_t kMaxIniBytes = 256 * 1024;

// QSettings's map for a file that holds text. Each file has a name of its own: QSettings
// keeps what it read of a file by its name.
QVariantMap settingsOf(const QByteArray& text) {
  static const std::unique_ptr<QTemporaryDir> dir(new QTemporaryDir);
  static unsigned long files = 0;
  const QString name = dir->filePath(QString::number(++files));
  QFile file(name);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) std::abort();
  file.close();
  QVariantMap values;
  {
    const QSettings settings(name, QSettings::IniFormat);
    for (const QString& key : settings.allKeys()) values.insert(key, settings.value(key));
  }
  QFile::remove(name);
  return values;
}

QByteArray shown(const QVariantMap& values) {
  QString text;
  QDebug(&text) << values;
  return text.toUtf8();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxIniBytes) return 0;
  // A copy of exactly the input's bytes, so that a read past its end is caught.
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  bool whole = false;
  const QVariantMap read = readIniValues(text, &whole);
  if (!whole || text.contains("@Variant(") || text.contains("@DateTime(")) return 0;
  const QByteArray ours = shown(read);
  const QByteArray theirs = shown(settingsOf(text));
  if (ours != theirs) {
    std::fprintf(stderr, "reader:    %s\nQSettings: %s\n", ours.constData(), theirs.constData());
    std::abort();
  }
  return 0;
}
