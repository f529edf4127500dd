// The hand-over of the updater lock at the end of step one. Step one holds the lock for its
// whole run, and the staged updater it starts (step two) needs it; the launcher starts step
// two detached, so the lock cannot be handed to it. Step one keeps it while step two starts,
// so that no other start finds it free meanwhile, and lets go of it only once step two waits
// for it: step two says so in the lock file before it waits (which needs no lock), and its
// wait takes the lock the moment it is free. Whichever run then does step two of the session
// (that staged updater, or a start of the installed updater that took the lock just then and
// resumes step two from the arguments file) leaves a note in the lock file naming itself and
// the session folder; step one, which cleared the note before it started step two, waits for
// that note before it says that it succeeded. The note stays after step two has ended, so a
// step one that looks late (one that was stopped meanwhile) still finds it.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class UpdaterLock;

class Handover : public QObject {
  Q_OBJECT
 public:
  // The note of the run with process id pid that does step two of the session folder
  // sessionDir and holds the lock.
  static QByteArray stepTwoNote(qint64 pid, const QString& sessionDir);
  // Whether note is the note of a run that does step two of the session folder sessionDir
  // (the same folder, links resolved).
  static bool isStepTwoNote(const QByteArray& note, const QString& sessionDir);
  // Step two: leaves its note in lock, which this process holds. false when it cannot.
  static bool announceStepTwo(UpdaterLock& lock, const QString& sessionDir);
  // The note of the staged updater with process id pid of the session folder sessionDir that
  // waits for the lock, and whether note is one of the session folder sessionDir.
  static QByteArray waitingNote(qint64 pid, const QString& sessionDir);
  static bool isWaitingNote(const QByteArray& note, const QString& sessionDir);
  // The staged updater, before it waits for the lock: leaves its waiting note in the lock
  // file at lockPath, which it does not hold, unless that holds the note of a run that does
  // step two (of another session: that run's step one may still look for it). false when it
  // leaves none.
  static bool announceWaiting(const QString& lockPath, const QString& sessionDir);
  // The staged updater that gives up waiting: puts the note before back in place of its
  // waiting note, when that is still there.
  static void withdrawWaiting(const QString& lockPath, const QString& sessionDir,
                              const QByteArray& before);

  // lock: the updater lock this process holds; sessionDir: the session folder whose step two
  // is to take it; waitMs: how long step two may take to hold it.
  Handover(UpdaterLock* lock, const QString& sessionDir, int waitMs, QObject* parent);

  // Before step two is started: clears the note of the lock file, which this process keeps
  // holding. The note there before is remembered, so that a note left there earlier (which
  // could not be cleared) never counts.
  void clearNote();
  // Once step two has been started: looks at the lock file, on a timer of the event loop,
  // until the note of step two is there or waitMs have passed (from this call), and lets go
  // of the lock as soon as the staged updater of this session waits for it (within the
  // bound). Then finished(true); or finished(false), with the lock still held when it was
  // never let go, else taken back when nobody holds it (a holder found at the bound is given
  // a moment more to leave its note). The note counts also when it is seen only after the
  // bound.
  void wait();

 signals:
  void finished(bool stepTwoHoldsTheLock);

 private:
  void look();
  bool stepTwoHasIt() const;
  bool stepTwoWaits() const;
  // Lets go of the lock for the staged updater that waits for it.
  void letGo();
  // Takes the lock back when nobody else holds it: step two did not take it after all.
  void takeBack();

  UpdaterLock* m_lock;
  QByteArray m_sessionKey;  // the session folder as the notes name it
  QString m_lockPath;
  int m_waitMs;
  QByteArray m_before;  // the note before step two was started
  bool m_letGo = false;
  bool m_pastBound = false;
  QTimer m_timer;
  QDeadlineTimer m_deadline;
};
