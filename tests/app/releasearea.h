// A release in a download area folder for the session tests: files and their product-file
// lines, and the product file packed with the engine's tool and signed with the test key.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class ReleaseArea {
 public:
  // The release of version number below root: root/<version>/...
  ReleaseArea(const QString& root, int version);

  QString versionDir() const;
  // A file line "key=hash::size" of section; the file lies at <version>/<section>/<key>.
  void addWhole(const QString& section, const QString& key, const QByteArray& bytes);
  // A five-field line: key (ending in .gz) holds bytes gzip-packed; destination the result.
  void addGzip(const QString& section, const QString& key, const QByteArray& bytes,
               const QString& destination);
  // Any other line, as it stands.
  void addLine(const QString& group, const QString& key, const QString& value);
  // Writes <name>._lzma2_ and <name>.sig of the lines so far; false (with the reason in
  // error()) when the tool or openssl fails.
  bool writeProduct(const QString& name);
  QString error() const { return m_error; }

 private:
  QString m_root;
  int m_version;
  QMap<QString, QStringList> m_groups;
  QString m_error;
};
