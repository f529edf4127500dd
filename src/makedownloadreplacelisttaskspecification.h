#pragma once

#include <QHash>
#include <QMultiHash>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "asynctaskspecification.h"
#include "downloadreplacelists.h"
#include "filehash.h"
#include "sessionlayout.h"

class Configuration;
class QSettings;

// The operating systems an install-command line can name.
enum OsCode {
  OS_UNKNOWN = 0,
  OS_WIN32 = 1,
  OS_WIN64 = 2,
  OS_LINUX32 = 3,
  OS_LINUX64 = 4,
  OS_MAC = 5
};

// The code of an OS name of the product file, compared in lower case.
OsCode osCodeFromName(const QString& name);
// The system the updater runs on.
OsCode currentOsCode();

// The second step of a session: compiles the plan from the product file in the session
// folder and the installed client, on the thread pool. On success the plan replaces the
// main task's plan list by list; a failed compilation leaves that plan as it was, and takes
// the product file out of the session folder, so that the next start fetches it again rather
// than failing on the same file at every start with this target version.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification {
  Q_OBJECT
 public:
  MakeDownloadReplaceListTaskSpecification(Configuration* config, DownloadReplaceLists* target,
                                           QObject* parent, qreal weight);

  Configuration* m_config;         // not owned
  DownloadReplaceLists* m_target;  // the main task's plan, not owned
  // The plan the work item fills. It is shared with the work item, so that a work item that
  // outlives its task never writes into freed memory.
  QSharedPointer<DownloadReplaceLists> m_lists;

 public slots:
  ASyncFunc* createFunc() override;
  void runDone(bool res) override;
};

// The compilation itself, on a pool thread. It reads only the configuration values it
// copied at construction, the product file and the two folders, and writes only its plan.
//
// Beyond reading the lines, it refuses what would make the plan unsound:
// - a path that a line names and that would not stay inside its folder (ProductPath::isSafe):
//   a patch line fails the compilation, a file, delete or command line is left out;
// - a key that ends in "/", which names no file: left out;
// - two writes of one path by the plan (see Writes below): the compilation fails, so that no
//   file of the release is silently lost while the session reports success;
// - a deletion of a path the plan writes, or of a folder holding one: left out.
// Each refused line sends "Warning: product ini contains invalid line in section %1".
//
// Install commands run from the session folder. In step one every up-to-date file is copied
// there; in step two only a file that an install command names is, so that a start over a
// client that already holds the release runs its commands like any other start. In step two
// the session folder also holds the updater that step one staged: a command may run one of
// its files (see PrePostEntry::hash).
class MakeDownloadReplaceListFunc : public ASyncFunc {
  Q_OBJECT
 public:
  MakeDownloadReplaceListFunc(Configuration* config, QSharedPointer<DownloadReplaceLists> lists);

  bool run() override;
  int countIniKeys(QSettings& settings);

  // How many pool threads hash files ahead of the lines that compare them, besides the one
  // this runs on (which hashes too); 0 hashes every file when its line is reached.
  int m_hashWorkers;

 private:
  // The paths one line writes, in the session folder and in the client folder.
  struct LineWrites {
    QStringList session;
    QStringList client;
  };
  // Every path the plan writes, in comparable form.
  struct Writes {
    QSet<QString> session;
    QSet<QString> client;
  };
  // An up-to-date file of a two-field line in step two, which a command may name.
  struct UpToDate {
    QString key;
    QString installed;
    QString hash;
    quint64 size = 0;
  };

  bool compile();
  // Queues the hashes the file lines will compare, in their order, so that the pool computes
  // them ahead of their use (see m_hashes).
  void queueHashes(QSettings& settings);
  // Whether the session folder's file at path has hash (or, without one, a valid signature).
  // A file longer than size (0: unknown) differs, and is not read.
  bool sessionFileMatches(const QString& path, const QString& hash, quint64 size);
  bool filePass(const QString& group, const QString& key, const QString& value,
                const QMultiHash<QString, PatchEntry>& patches);
  void deletePass(const QString& group, const QString& key, const QVariant& value);
  void installCommandPass(const QString& group, const QString& key, const QVariant& value);
  void queue(const DownloadEntry& download, const ReplaceEntry& replace);
  // Copies installed to target, copy's resolved form (empty: refused); a copy already there
  // with hash (and no longer than size) stays.
  bool copyIntoSession(const QString& installed, const QString& copy, const QString& target,
                       const QString& hash, quint64 size);
  bool addWrites(const LineWrites& writes);
  // Notes the comparable destination of a file line, which no deletion may remove.
  void addDestination(const QString& destination);
  void dropDeletionsOfWrittenPaths();
  void setVouchedHashes(QList<PrePostEntry>& commands) const;
  bool copyUpToDateCommands(const QList<PrePostEntry>& commands);
  void warnInvalidLine(const QString& group);
  void lineDone();

  int m_updateType;
  SessionLayout m_layout;  // a copy: the work item runs on a pool thread
  QSharedPointer<DownloadReplaceLists> m_lists;
  // While run() runs: the digests of the installed files and the session folder's downloads,
  // hashed on the pool ahead of the lines that compare them. The lines take them in their own
  // order, so the plan, its messages and its log lines come as if each file were hashed when
  // its line is reached. A file longer than every size it could match is neither queued nor
  // read: it differs. The compiler writes only the session folder's copies of up-to-date
  // files; through a link inside that folder (a staged bundle's Contents/Frameworks) a copy
  // can land on a file that a later line compares, so it says so (FileHashQueue::changed).
  FileHashQueue* m_hashes = nullptr;

  int m_total = 0;
  int m_lineCounter = 0;
  Writes m_writes;
  // Comparable destinations of every file line in the plan (queued or up to date); sorted
  // when the deletions are looked up among them.
  QStringList m_destinations;
  // Session keys (cleaned) of two-field lines whose session file the plan vouches for,
  // with the line's hash.
  QHash<QString, QString> m_vouched;
  // Step two's files of the staged updater: the session path (cleaned) at which step one
  // staged a line of the updater's group, with the line's final hash.
  QHash<QString, QString> m_staged;
  // Step two's up-to-date two-field lines by cleaned key.
  QHash<QString, UpToDate> m_upToDate;
};
