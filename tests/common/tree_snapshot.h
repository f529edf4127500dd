// A folder's tree as the tests compare it before and after a run.
#pragma once

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include "releasefiles.h"

// Every entry below folder, links not followed: relative path -> "dir <mode>", "file <mode>
// <SHA-1 of the bytes>", "link <target>" or "other <mode>" (a FIFO, a socket, a device).
// skip(relative path) leaves an entry out.
inline QMap<QString, QString> treeSnapshot(const QString& folder,
                                           const std::function<bool(const QString&)>& skip = {}) {
  QMap<QString, QString> out;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString rel = QDir(folder).relativeFilePath(path);
    if (skip && skip(rel)) continue;
    const QFileInfo info(path);
    QString value;
    if (info.isSymLink()) {
      value = QStringLiteral("link ") + info.symLinkTarget();
    } else if (info.isDir()) {
      value = QStringLiteral("dir %1").arg(modeOf(path), 0, 8);
    } else if (!info.isFile()) {
      // A FIFO, a socket or a device: never opened, whose open or read may not end.
      value = QStringLiteral("other %1").arg(modeOf(path), 0, 8);
    } else {
      QFile file(path);
      file.open(QIODevice::ReadOnly);
      value = QStringLiteral("file %1 ").arg(modeOf(path), 0, 8) +
              QString::fromLatin1(
                  QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
    }
    out.insert(rel, value);
  }
  return out;
}

// One text per entry that differs between two snapshots: "<path>: gone", "<path>: new" or
// "<path>: <before> -> <after>".
inline QStringList treeChanges(const QMap<QString, QString>& before,
                               const QMap<QString, QString>& after) {
  QStringList out;
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (!after.contains(it.key())) {
      out << it.key() + QStringLiteral(": gone");
    } else if (after.value(it.key()) != it.value()) {
      out << it.key() + QStringLiteral(": ") + it.value() + QStringLiteral(" -> ") +
                 after.value(it.key());
    }
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    if (!before.contains(it.key())) out << it.key() + QStringLiteral(": new");
  }
  return out;
}
