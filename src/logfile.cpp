#include "logfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

const QString s_timeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

bool LogFile::s_enabled = false;

namespace {
const char kMarkerName[] = "kv3_update_log";
const char kFolderName[] = "korvane_update_log";

// A message raised while a line is being written (a warning of the stream or the file, on
// this thread) must neither wait for the mutex this thread holds nor recurse: it is dropped.
thread_local bool t_inHandler = false;

const char* levelField(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return "\t|\tDebug\t|\t";
    case QtWarningMsg: return "\t|\tWarning\t|\t";
    case QtCriticalMsg: return "\t|\tCritical\t|\t";
    case QtFatalMsg: return "\t|\tFatal\t|\t";
    case QtInfoMsg: return "\t|\tInfo\t|\t";
  }
  return nullptr;
}

int makeNewFile(const QByteArray& path) {
  return ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// A file made anew at path, never through a link, or -1. The name carries this process's id,
// so that no other running process writes there: what stands at it is a leftover of an ended
// process, or was put there to have the log written elsewhere. It goes as itself (a link,
// not what it leads to), and the file is made in its place; what cannot go (a folder) leaves
// the run without a log.
int openOwnFile(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  int fd = makeNewFile(name);
  if (fd < 0 && errno == EEXIST && ::unlink(name.constData()) == 0) fd = makeNewFile(name);
  return fd;
}
}  // namespace

LogFile::LogFile() {
  s_enabled = QFileInfo::exists(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kMarkerName));
}

LogFile& LogFile::instance() {
  // Made once and never destroyed: work items may still log while the process ends.
  static LogFile* file = [] {
    auto* made = new LogFile();
    made->open();
    return made;
  }();
  return *file;
}

QString LogFile::fileNameFor(const QDateTime& localTime) {
  QString time = localTime.toString(Qt::ISODate);
  time.replace(QLatin1Char(':'), QLatin1Char('_'));
  time.replace(QLatin1Char('T'), QLatin1String("__"));
  return QStringLiteral("update__") + time + QStringLiteral(".log");
}

QString LogFile::ownFileNameFor(const QDateTime& localTime, qint64 pid) {
  QString name = fileNameFor(localTime);
  name.insert(name.size() - int(sizeof(".log") - 1),
              QStringLiteral("__pid") + QString::number(pid));
  return name;
}

void LogFile::open() {
  if (!s_enabled) return;
  const QString folder = QDir::toNativeSeparators(QDir::tempPath()) + QDir::separator() +
                         QLatin1String(kFolderName) + QDir::separator();
  if (!QFileInfo::exists(folder)) QDir().mkdir(folder);
  const QDateTime now = QDateTime::currentDateTime();
  QMutexLocker lock(&m_mutex);
  m_runPath = folder + fileNameFor(now);
  m_ownPath = folder + ownFileNameFor(now, QCoreApplication::applicationPid());
  m_file = new QFile();
  const int fd = openOwnFile(m_ownPath);
  if (fd >= 0 &&
      !m_file->open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
    ::close(fd);
  m_stream.setDevice(m_file);
}

void LogFile::takeRunName() {
  QString failure;
  {
    QMutexLocker lock(&m_mutex);
    if (!m_file || !m_file->isOpen() || m_ownPath.isEmpty()) return;
    m_stream.flush();
    // A rename keeps every line written so far and replaces the earlier log at once (a link
    // there as itself); the open descriptor writes on into the renamed file, and nothing is
    // opened by the name again.
    if (::rename(QFile::encodeName(m_ownPath).constData(),
                 QFile::encodeName(m_runPath).constData()) != 0) {
      failure = QString::fromLocal8Bit(strerror(errno));
    } else {
      m_ownPath.clear();
    }
  }
  if (!failure.isEmpty())
    qDebug() << "Log file left under its own name, not" << m_runPath << failure;
}

void LogFile::removeOwn() {
  QMutexLocker lock(&m_mutex);
  if (!m_file || !m_file->isOpen() || m_ownPath.isEmpty()) return;
  m_stream.flush();
  m_file->close();
  ::unlink(QFile::encodeName(m_ownPath).constData());
  m_ownPath.clear();
}

void LogFile::write(QtMsgType type, const QString& text) {
  if (!s_enabled || t_inHandler) return;
  t_inHandler = true;
  {
    QMutexLocker lock(&m_mutex);
    if (m_file && m_file->isOpen()) {
      if (const char* level = levelField(type)) {
        m_stream << QDateTime::currentDateTime().toString(s_timeFormat) << level
                 << text.toLocal8Bit() << '\n';
      }
      m_stream.flush();
    }
  }
  t_inHandler = false;
}

void LogFile::close() {
  QMutexLocker lock(&m_mutex);
  if (!m_file) return;
  m_stream.flush();
  m_file->close();
}

void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  LogFile::instance().write(type, text);
  if (type == QtFatalMsg) abort();
}
