#include "handover.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "updaterlock.h"

namespace {
// A note's first line, followed by the process id; its second line is the session folder.
const char kNoteHead[] = "kv3 step two ";
const char kWaitingHead[] = "kv3 step two waiting ";
// How often step one looks at the lock file: it sees step two within a twentieth of a second.
const int kLookMs = 50;
// What a holder that the bound finds in place may take to leave its note: step two writes it
// right after it has taken the lock.
const int kNoteGraceMs = 1000;

// The session folder as both steps name it in the notes: links resolved while it exists (it
// is gone once step two has finished).
QByteArray sessionKey(const QString& sessionDir) {
  const QString real = QFileInfo(sessionDir).canonicalFilePath();
  return QFile::encodeName(
      real.isEmpty() ? QDir::cleanPath(QFileInfo(sessionDir).absoluteFilePath()) : real);
}

QByteArray note(const char* head, qint64 pid, const QString& sessionDir) {
  return QByteArray(head) + QByteArray::number(pid) + '\n' + sessionKey(sessionDir) + '\n';
}

// The note's head is followed by a process id, and its second line is the session folder key
// (any folder when key is empty).
bool namesSession(const QByteArray& note, const char* head, const QByteArray& key) {
  const QByteArray start(head);
  if (!note.startsWith(start) || !note.endsWith('\n')) return false;
  const int lineEnd = note.indexOf('\n');
  bool ok = false;
  const qint64 pid = note.mid(start.size(), lineEnd - start.size()).toLongLong(&ok);
  if (!ok || pid <= 0) return false;
  const QByteArray folder = note.mid(lineEnd + 1, note.size() - lineEnd - 2);
  return key.isEmpty() ? !folder.isEmpty() && !folder.contains('\n') : folder == key;
}
}  // namespace

QByteArray Handover::stepTwoNote(qint64 pid, const QString& sessionDir) {
  return note(kNoteHead, pid, sessionDir);
}

bool Handover::isStepTwoNote(const QByteArray& note, const QString& sessionDir) {
  const QByteArray key = sessionKey(sessionDir);
  return !key.isEmpty() && namesSession(note, kNoteHead, key);
}

bool Handover::announceStepTwo(UpdaterLock& lock, const QString& sessionDir) {
  return lock.writeNote(stepTwoNote(QCoreApplication::applicationPid(), sessionDir));
}

QByteArray Handover::waitingNote(qint64 pid, const QString& sessionDir) {
  return note(kWaitingHead, pid, sessionDir);
}

bool Handover::isWaitingNote(const QByteArray& note, const QString& sessionDir) {
  const QByteArray key = sessionKey(sessionDir);
  return !key.isEmpty() && namesSession(note, kWaitingHead, key);
}

bool Handover::announceWaiting(const QString& lockPath, const QString& sessionDir) {
  // A step one that hands over has cleared the note before it started step two: the note of
  // a run that does step two belongs to a holder of another session.
  if (namesSession(UpdaterLock::readNote(lockPath), kNoteHead, QByteArray())) return false;
  return UpdaterLock::leaveNote(lockPath,
                                waitingNote(QCoreApplication::applicationPid(), sessionDir));
}

void Handover::withdrawWaiting(const QString& lockPath, const QString& sessionDir,
                               const QByteArray& before) {
  if (UpdaterLock::readNote(lockPath) ==
      waitingNote(QCoreApplication::applicationPid(), sessionDir))
    UpdaterLock::leaveNote(lockPath, before);
}

Handover::Handover(UpdaterLock* lock, const QString& sessionDir, int waitMs, QObject* parent)
    : QObject(parent),
      m_lock(lock),
      m_sessionKey(sessionKey(sessionDir)),
      m_lockPath(lock->path()),
      m_waitMs(waitMs) {
  connect(&m_timer, &QTimer::timeout, this, &Handover::look);
}

void Handover::clearNote() {
  // A note of an earlier step two of a session folder of this name (the names come round
  // again) must not pass for this one's.
  if (!m_lock->writeNote(QByteArray())) qDebug() << "Could not clear the note of" << m_lockPath;
  m_before = UpdaterLock::readNote(m_lockPath);
}

void Handover::letGo() {
  m_letGo = true;
  m_lock->release();
  qDebug() << "Updater lock let go for step two";
}

void Handover::takeBack() {
  if (m_lock->acquire(0) == UpdaterLock::Taken) qDebug() << "Updater lock taken back";
}

void Handover::wait() {
  qDebug() << "Waiting up to" << m_waitMs / 1000 << "s for step two to hold the updater lock";
  m_deadline = QDeadlineTimer(m_waitMs);
  m_timer.start(kLookMs);
}

bool Handover::stepTwoHasIt() const {
  const QByteArray note = UpdaterLock::readNote(m_lockPath);
  if (note == m_before || m_sessionKey.isEmpty() || !namesSession(note, kNoteHead, m_sessionKey))
    return false;
  qDebug() << "Step two holds the updater lock:" << note.left(note.indexOf('\n'));
  return true;
}

bool Handover::stepTwoWaits() const {
  const QByteArray note = UpdaterLock::readNote(m_lockPath);
  return note != m_before && !m_sessionKey.isEmpty() &&
         namesSession(note, kWaitingHead, m_sessionKey);
}

void Handover::look() {
  // The note first: a step one that was held up past the bound (stopped, or on a machine
  // that is busy) still finds it, also when step two has ended meanwhile.
  if (stepTwoHasIt()) {
    m_timer.stop();
    emit finished(true);
    return;
  }
  if (!m_deadline.hasExpired()) {
    if (!m_letGo && stepTwoWaits()) letGo();
    return;
  }
  if (!m_pastBound) {
    m_pastBound = true;
    qDebug() << "Step two did not take the updater lock within" << m_waitMs / 1000 << "s";
    if (m_letGo) takeBack();
    if (!m_lock->isHeld()) {
      // Someone holds it: a step two that has just taken it leaves its note a moment later.
      m_deadline = QDeadlineTimer(kNoteGraceMs);
      return;
    }
  }
  m_timer.stop();
  emit finished(false);
}
