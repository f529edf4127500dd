#pragma once

#include <QList>
#include <QString>

#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Runs one list of install commands of the plan (pre- or post-install), one after another;
// the first that fails ends the list. Commands that ask for a restart of the computer
// count as successes.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  PrePostInstallListTaskSpecification(QList<PrePostEntry>* list, Configuration* config,
                                      QObject* parent, qreal weight);

  QList<PrePostEntry>* m_list;  // the plan's list, not owned
  Configuration* m_config;      // not owned

 public slots:
  void execute() override;
  void reset() override;
};

// One install command, run on the thread pool. When the window exists, the work item's
// restart request goes to its restart question, queued, so that it arrives before the
// command's result.
class PrePostInstallTaskSpecification : public ASyncTaskSpecification {
  Q_OBJECT
 public:
  PrePostInstallTaskSpecification(PrePostEntry* entry, Configuration* config, QObject* parent,
                                  qreal weight);

  PrePostEntry* m_entry;    // not owned
  Configuration* m_config;  // not owned

 public slots:
  ASyncFunc* createFunc() override;
  void runDone(bool result) override;
};

// Starts <session folder>/<command> with the entry's arguments, each given as --<arg>, and
// waits for it without a time limit. Only a file the plan vouches for is started: one whose
// SHA-512 the plan names (PrePostEntry::hash) and that still has it just before the start,
// lying inside the session folder; it is made executable first. Exit code 0 is success,
// 1010 success that needs a restart of the computer (242 where exit statuses keep 8 bits),
// 1 a reported failure; anything else, a crash or a failed start fail without more text.
class PrePostInstallFunc : public ASyncFunc {
  Q_OBJECT
 public:
  PrePostInstallFunc(PrePostEntry* entry, Configuration* config);

  bool run() override;

  // Ends every install command that runs, each with its whole process group (a command runs
  // in a group of its own), and keeps any further one from starting: the run ends, and no
  // command may hold its end, nor outlive it. Any thread.
  static void endAllCommands();
  // Lets commands start again after endAllCommands, for a process that runs one session
  // after another (the tests).
  static void allowCommands();

  // Points at the work item's own copy of the plan's entry: the item may still wait for a
  // pool thread, or run, after the task tree and its plan are gone.
  PrePostEntry* m_entry;
  Configuration* m_config;

 signals:
  void reboot_with_confirmation();

 private:
  // The program to start, after the checks above; empty when it may not run.
  QString vouchedProgram(const QString& program) const;

  PrePostEntry m_ownEntry;
};
