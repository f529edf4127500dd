#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The plan of one update session: plain value records, copied freely. Paths use "/".

// One file to fetch into the session folder.
struct DownloadEntry {
  QString section;  // product-file group; the remote folder below the version folder
  QString key;      // path below that folder and below the session folder
  QString hash;     // SHA-512 of the downloaded bytes, hex
  quint64 size = 0;
};

// One file of the new release that is not yet in place.
struct ReplaceEntry {
  QString section;
  QString key;    // the file line's key, never the patch key
  QString hash;   // the line's first field: SHA-512 of the whole download, hex
  QString hash2;  // SHA-512 of the final file; empty for a two-field line
  quint64 size2 = 0;
  QString destination;  // relative to the client folder; empty for a two-field line
  QString patchKey;     // the chosen patch, stored at <session>/<patchKey>; empty when whole

  bool hasDestination() const;
  bool hasPatch() const;
  // The SHA-512 the entry's final file must have: hash2, or for a two-field line (whose
  // download is the file) hash.
  QString finalHash() const;
  // Whether the line's group puts the file in the updater's part of the client bundle, below
  // "SharedSupport/" (the group "common_client").
  bool isUpdaterFile() const;
  QString destinationName() const;
  // The entry's path relative to the client folder (and, alike, to the session folder),
  // with prefix put in front of its last component.
  QString destinationPath(const QString& prefix) const;
};

// One installed file or folder to delete.
struct DeleteEntry {
  DeleteEntry(const QString& path, bool recursive);

  QString path;  // relative to the client folder, as the product file gives it
  bool recursive;
};

// One install command.
struct PrePostEntry {
  PrePostEntry(const QString& command, const QStringList& args, const QString& hash = QString());

  QString command;  // program relative to the session folder
  QStringList args;
  // What this plan vouches for the program with: the SHA-512 hex (hash field) of the
  // two-field line of this plan whose session path, <session>/<key> as downloaded, is
  // <session>/<command> (keys compared in cleaned form, case-sensitively). Set only when
  // that line is queued (in replaceList; its session file is downloaded and checked against
  // the hash, or was found there with it), or, in step one, was up to date and its copy at
  // <session>/<key> has the hash this run (copied, or kept from a resumed session). Else, in
  // step two, the final hash (hash2, or the hash of a two-field line) of the line of the group
  // "common_client" that places a file at <d> when the command is SharedSupport/<d>: the
  // file step one staged there, each checked against that hash. Empty otherwise: then nothing
  // vouches for the command and it must not run. The install task hashes the file against it
  // just before the start.
  QString hash;
};

// One patch line, kept only while the plan compiler handles one group.
struct PatchEntry {
  QString section;
  QString key;  // ends in "_patch_"
  QString hash;
  quint64 size = 0;
  QString target;  // matched against ReplaceEntry::destination
  QString fromHash;
  quint64 fromSize = 0;  // never tested; it only bounds the read of the installed file
};

class DownloadReplaceLists {
 public:
  DownloadReplaceLists();

  void clear();

  QList<DownloadEntry> downloadList;
  QList<ReplaceEntry> replaceList;
  QList<DeleteEntry> deleteList;
  QList<PrePostEntry> preInstallList;
  QList<PrePostEntry> postInstallList;
};
