// The hand-over of the updater lock at the end of step one. Step one holds the lock for its
// whole run, and the staged updater it starts (step two) needs it; the launcher starts step
// two detached, so the lock cannot be handed to it, and step one lets go of it instead. Step
// two, once it holds the lock, leaves a note in the lock file naming itself and its session
// folder; step one, which cleared the note before it let go, waits for that note before it
// says that it succeeded. The note stays after step two has ended, so a step one that looks
// late (one that was stopped meanwhile) still finds it. A start that is no staged updater of
// this session (the client's start of the installed updater, which may take the lock in
// between) leaves no such note.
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
  // The note of the staged updater with process id pid, whose session folder is sessionDir.
  static QByteArray stepTwoNote(qint64 pid, const QString& sessionDir);
  // Whether note is the note of a staged updater of the session folder sessionDir (the same
  // folder, links resolved).
  static bool isStepTwoNote(const QByteArray& note, const QString& sessionDir);
  // Step two: leaves its note in lock, which this process holds. false when it cannot.
  static bool announceStepTwo(UpdaterLock& lock, const QString& sessionDir);

  // lock: the updater lock this process holds; sessionDir: the session folder whose staged
  // updater is to take it; waitMs: how long step two may take to hold it.
  Handover(UpdaterLock* lock, const QString& sessionDir, int waitMs, QObject* parent);

  // Clears the note and lets go of the lock; the lock file's earlier note is remembered, so
  // that a note left there before (which could not be cleared) never counts.
  void letGo();
  // Takes the lock back when nobody else holds it: step two was not started after all.
  void takeBack();
  // Looks at the lock file until step two's note is there or waitMs have passed (from this
  // call), on a timer of the event loop; then finished(true), or finished(false) after the
  // lock has been taken back when nobody else holds it (a holder found at the bound is given
  // a moment more to leave its note). The note counts also when it is seen only after the
  // bound.
  void wait();

 signals:
  void finished(bool stepTwoHoldsTheLock);

 private:
  void look();
  bool stepTwoHasIt() const;

  UpdaterLock* m_lock;
  QByteArray m_sessionKey;  // the session folder as the note names it
  QString m_lockPath;
  int m_waitMs;
  QByteArray m_before;  // the note before the lock was let go
  bool m_pastBound = false;
  QTimer m_timer;
  QDeadlineTimer m_deadline;
};
