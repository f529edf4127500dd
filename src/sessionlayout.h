// Where the files of a session lie: the session folder (which mirrors the client folder), the
// client folder and the system's temporary folder. Every task and the application take the
// session's paths and names from here.
//
// A layout is a plain value (two folder texts), copied freely; every operation only reads
// the file system, except removeProductFile and writeOwner, so a copy may be used on a pool
// thread.
//
// Two forms of each path of a plan entry:
// - ...Path: the path as text, joined below its folder. For reading, and for the texts that
//   name the path (messages name what the plan says, not where links lead).
// - ...Target: the same path for writing, resolved inside its folder (ContainedPath), so that
//   no link inside the folder can lead a write out of it. false when it would: then nothing
//   may be written there, and the output is left unchanged.
// Files that lie directly in their folder (the product file, the names in the temporary
// folder) have no level below the folder that a link could lead elsewhere; they come as text.
#pragma once

#include <QString>
#include <QStringList>

class Configuration;
struct PrePostEntry;
struct ReplaceEntry;

class SessionLayout {
 public:
  // sessionDir: the session folder (Configuration::m_tempDir); clientDir: the client folder
  // (Configuration::m_clientDir), which may end in "/" and hold "../" parts.
  explicit SessionLayout(const QString& sessionDir, const QString& clientDir = QString());
  // The layout of the configuration's session.
  static SessionLayout of(const Configuration& config);

  QString sessionDir() const { return m_sessionDir; }
  QString clientDir() const { return m_clientDir; }

  // --- One plan entry. dp is the entry's ReplaceEntry::destinationPath with an empty prefix.

  // <session>/<key>: where a file of the plan is downloaded to (key is a DownloadEntry's key,
  // or a ReplaceEntry's key or patchKey).
  QString downloadPath(const QString& key) const;
  bool downloadTarget(const QString& key, QString* resolved) const;
  // The folder that downloadPath(key) lies in, resolved through its last level too (a folder
  // to make); true for a key without a folder, which gives the session folder itself.
  bool downloadFolderTarget(const QString& key, QString* resolved) const;
  // <session>/<patchKey>: the entry's chosen patch, as downloaded.
  QString patchPath(const ReplaceEntry& entry) const;
  // <session>/<dp>: where step one stages the entry's final file (the new updater's files).
  QString stagedPath(const ReplaceEntry& entry) const;
  bool stagedTarget(const ReplaceEntry& entry, QString* resolved) const;
  // <session>/<dp>_old: the copy of the installed file that the entry's patch applies to
  // (a name beside a file, below: shortened where it would not fit).
  QString oldCopyPath(const ReplaceEntry& entry) const;
  bool oldCopyTarget(const ReplaceEntry& entry, QString* resolved) const;
  // The old copy's path relative to the session folder, for a dp.
  static QString oldCopyName(const QString& dp);
  // <client>/<dp>: the entry's installed file, which step two replaces.
  QString installedPath(const ReplaceEntry& entry) const;
  bool installedTarget(const ReplaceEntry& entry, QString* resolved) const;
  // <client>/<path>: an installed file or folder that a delete line names (as the line gives
  // it, with no "SharedSupport/" in front).
  QString deletionPath(const QString& path) const;
  // <session>/<command>: the program an install command runs.
  QString commandPath(const PrePostEntry& entry) const;

  // --- Names beside a file. A name and the suffix must fit in one path level of 255 bytes
  // (NAME_MAX, in UTF-8 as the names go to the file system): where name + suffix would not,
  // the name is cut (at a character's boundary) and a digest of the whole name put after it,
  // so that every file that fits has a neighbour that fits and two long names in one folder
  // never share one; the suffix stays last. Each takes a path and gives the path beside it.

  // The download's part file, which takes the file's name once the transfer is complete.
  static QString partName(const QString& path);
  // The replacement's new file, written beside the installed one before it takes its place.
  static QString newName(const QString& path);
  // The installed file kept beside the new one until the replacement is done.
  static QString keptName(const QString& path);
  // Whether a file name (without its folder) is one that a replacement stopped halfway can
  // leave behind: a new or kept file, or the engine's temporary file of a write.
  static bool isLeftoverName(const QString& fileName);
  // Whether a file name (without its folder) is a kept one (keptName's).
  static bool isKeptName(const QString& fileName);
  // The path that the entry at keptPath was kept for: keptName's inverse. Empty when
  // keptPath is no kept name, or when its name may have been cut to fit: the path it was
  // kept for is then unknown (that path's keptName tells, when it is known).
  static QString keptFor(const QString& keptPath);

  // The signature beside a file, as the signature check reads it: "<path>.sig".
  static QString signatureName(const QString& path);
  // Whether a download is packed in the engine's container (its name ends in "._lzma2_");
  // every other packed download is gzip.
  static bool isPackedName(const QString& key);

  // --- The product file of a step (update type 1: step two), in the session folder.

  // "kv3_client_macosx.ini" in step two, "update_macosx.ini" in step one.
  static QString productFileName(int updateType);
  // The product file packed ("<name>._lzma2_"), as it is fetched, and its signature
  // ("<name>.sig").
  static QString packedProductFileName(int updateType);
  static QString productSignatureName(int updateType);
  QString productFilePath(int updateType) const;
  QString packedProductFilePath(int updateType) const;
  QString productSignaturePath(int updateType) const;
  // Removes the three from the session folder (links as themselves), so that the next start
  // fetches them again; reason goes to the debug log with each file removed.
  void removeProductFile(int updateType, const char* reason) const;

  // --- Who owns the session folder.

  // <session>/<owner file>: names the session record (an update.ini, by its absolute path)
  // that owns the session folder, whichever client's it is. Written when the folder is made,
  // before anything lands in it. Its name holds a backslash, which no path that a product
  // file names can (ProductPath::isSafe), so no download, staged file or command meets it.
  QString ownerFilePath() const;
  // Writes the owner file naming record, an absolute path. false (and nothing left at the
  // name) when it cannot be written whole; something already at the name is never replaced.
  bool writeOwner(const QString& record) const;
  // The record that the owner file names; empty when there is no owner file, when something
  // other than a plain file stands at its name (it is neither followed nor waited on) or when
  // it holds no whole absolute path.
  QString owner() const;

  // <client>/SharedSupport/update.ini: the session record in the install folder of the client
  // folder (its Contents) that this layout was made with.
  QString clientRecordPath() const;

  // --- The staged updater of step one, in the session folder.

  // <session>/SharedSupport/update.app, which the starter script opens.
  QString stagedBundlePath() const;
  // Whether a key of the plan lies inside the staged bundle (the download of a five-field
  // line is then a packed file inside the bundle, which the staging removes).
  static bool isInStagedBundle(const QString& key);
  // The staged bundle's program, which step two runs.
  QString stagedUpdaterPath() const;
  // The staged bundle's links to the session's shared folders: "Frameworks" and "Plugins".
  static QStringList stagedLinkNames();
  // <bundle>/Contents/<name>, the link, and <session>/<name>, the folder it leads to.
  QString stagedLinkPath(const QString& name) const;
  bool stagedLinkTarget(const QString& name, QString* resolved) const;
  QString stagedLinkedFolderPath(const QString& name) const;
  // <session>/SharedSupport: the staged updater's install folder, with its session record
  // (update.ini) and its translations folder. The targets are folders, resolved through
  // their last level too.
  QString stagedInstallPath() const;
  bool stagedInstallTarget(QString* resolved) const;
  QString stagedRecordPath() const;
  QString stagedTranslationsPath() const;
  bool stagedTranslationsTarget(QString* resolved) const;

  // --- Names in the system's temporary folder (QDir::tempPath()), which outlive a session.

  // A file directly in the temporary folder.
  static QString tempFilePath(const QString& name);
  // The arguments that step one leaves for step two.
  static QString argumentsFilePath();
  // The script that starts the staged updater, as writeStarterScript takes it: a name.
  static QString starterScriptName();
  // The banner cache: the image and its click URL.
  static QString bannerImagePath();
  static QString bannerClickPath();
  // The file every updater of the user locks for its whole life (UpdaterLock): the names
  // here are shared by all of them, so one runs at a time. It stays when the updater ends.
  static QString lockFilePath();
  // The answer to the restart question: agreed, declined.
  static QString forceUpdateMarkerName();
  static QString forceUpdateCheckMarkerName();
  // Session folders: korvane_temp_<n>, n from 0 to kSessionFolders - 1.
  static constexpr int kSessionFolders = 1000;
  static QString sessionFolderName(int n);
  static bool isSessionFolderName(const QString& name);
  // The wildcard pattern of their names, for QDir::entryList.
  static QString sessionFolderPattern();

 private:
  QString m_sessionDir;
  QString m_clientDir;
};
