/*
 * Answers questions about a plan record from which of its fields are filled: an empty destination
 * marks a two-field line, whose key and hash then stand in for the destination and final hash. The
 * path is built from the inside out, with the prefix joined to the file name first and the
 * updater's folder put in front last. The lists are plain storage that clear empties together.
 */
#include "downloadreplacelists.h"

#include <QFileInfo>

bool ReplaceEntry::hasDestination() const { return !destination.isEmpty(); }

bool ReplaceEntry::hasPatch() const { return !patchKey.isEmpty(); }

QString ReplaceEntry::finalHash() const { return hasDestination() ? hash2 : hash; }

bool ReplaceEntry::isUpdaterFile() const { return section == QLatin1String("common_client"); }

QString ReplaceEntry::destinationName() const { return destination.isEmpty() ? key : destination; }

QString ReplaceEntry::destinationPath(const QString& prefix) const {
  QString path = destinationName();
  // With the prefix "new_", "data/a.txt" becomes "data/new_a.txt". A bare "a.txt" has the folder
  // ".", which is dropped, so the result is "new_a.txt" and not "./new_a.txt".
  if (!prefix.isEmpty()) {
    const QFileInfo info(path);
    const QString folder = info.path();
    QString result = prefix + info.fileName();
    if (folder != QLatin1String(".")) result = folder + "/" + result;
    path = result;
  }
  // Files of this group live in the updater's own part of the client bundle.
  if (isUpdaterFile()) path = "SharedSupport/" + path;
  return path;
}

DeleteEntry::DeleteEntry(const QString& path_, bool recursive_)
    : path(path_), recursive(recursive_) {}

PrePostEntry::PrePostEntry(const QString& command_, const QStringList& args_, const QString& hash_)
    : command(command_), args(args_), hash(hash_) {}

DownloadReplaceLists::DownloadReplaceLists() {}

void DownloadReplaceLists::clear() {
  downloadList.clear();
  replaceList.clear();
  deleteList.clear();
  preInstallList.clear();
  postInstallList.clear();
}
