#include "processtools.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptorio.h"
#include "kv_addresses.h"
#include "sessionlayout.h"

namespace {
const char kClientBundle[] = "../../Korvane 3 Client.app";
const char kShell[] = "/bin/sh";

// The launcher's name in the script: the macOS one is reached as "open" on the shell's path.
QString scriptCommand(const QString& program) {
  if (program == QLatin1String("/usr/bin/open")) return QStringLiteral("open");
  return ProcessTools::shellQuoted(program);
}

// Whether the regular file at path (not followed if it is a link) holds exactly bytes. It is
// read from the system's cache: nothing waits for the disk.
bool holdsExactly(const QByteArray& nativePath, const QByteArray& bytes) {
  const int fd = ::open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // One byte more than expected is asked for, so that a longer file shows.
  const QByteArray content = regular ? readAtMost(fd, bytes.size() + 1) : QByteArray();
  ::close(fd);
  return regular && content == bytes;
}
}  // namespace

QString ProcessTools::launcher() { return QString::fromUtf8(KV_LAUNCHER); }

QString ProcessTools::shellQuoted(const QString& path) {
  QString quoted = path;
  quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ProcessTools::argsFilePath() { return SessionLayout::argumentsFilePath(); }

void ProcessTools::startKv3Client(const QString& clientDir) {
  qDebug() << "startKv3Client";
  startKv3Client_mac(clientDir);
}

void ProcessTools::startKv3Client_mac(const QString& clientDir) {
  qDebug() << "startKv3Client_mac" << clientDir;
  const QString program = launcher();
  const QStringList arguments{clientDir + QLatin1String(kClientBundle)};
  qDebug() << "starting" << program << arguments.first();
  QProcess::startDetached(program, arguments);
}

bool ProcessTools::startClientUpdater(const QString& sessionDir, const QStringList& args) {
  const QString script = prepareClientUpdater(sessionDir, args);
  return !script.isEmpty() && runStarterScript(script);
}

QString ProcessTools::prepareClientUpdater(const QString& sessionDir, const QStringList& args) {
  qDebug() << "startClientUpdater" << sessionDir << args;
  return prepareNewUpdater_mac(sessionDir, args);
}

bool ProcessTools::writeArgsFile(const QStringList& args) {
  QByteArray bytes;
  for (const QString& arg : args) {
    // The reader splits the file at line feeds and drops carriage returns and whatever
    // follows a zero byte: such an argument would not come back as it was.
    if (arg.contains(QLatin1Char('\n')) || arg.contains(QLatin1Char('\r')) ||
        arg.contains(QChar(0))) {
      qDebug() << "Argument not written, it would not come back as one line:" << arg;
      QFile::remove(argsFilePath());
      return false;
    }
    bytes += arg.toUtf8();
    bytes += '\n';
  }
  return writeFreshFile(argsFilePath(), bytes, S_IRUSR | S_IWUSR);
}

QString ProcessTools::prepareNewUpdater_mac(const QString& sessionDir, const QStringList& args) {
  qDebug() << "startNewUpdater_mac" << sessionDir << args;
  // The next start without arguments acts on the arguments file: it stays only when the
  // step it names has been started.
  if (!writeArgsFile(args)) {
    qDebug() << "Failed to write the arguments file for the second update step" << argsFilePath();
    return QString();
  }
  const QString script = writeStarterScript(SessionLayout(sessionDir).stagedBundlePath(),
                                            SessionLayout::starterScriptName());
  if (script.isEmpty()) {
    qDebug() << "Failed to write temp update starter for second update step";
    QFile::remove(argsFilePath());
  }
  return script;
}

bool ProcessTools::runStarterScript(const QString& script) {
  qDebug() << "starting" << script;
  // Qt starts programs with execv, which does not hand a file without an interpreter line
  // to the shell; the script's bytes stay as they are and the shell is named instead. It
  // runs detached, so it outlives the updater without a process object left behind.
  if (!QProcess::startDetached(QLatin1String(kShell), QStringList{script})) {
    qDebug() << "Failed to start the shell for the update starter" << kShell;
    QFile::remove(argsFilePath());
    return false;
  }
  return true;
}

bool writeFreshFile(const QString& path, const QByteArray& bytes, unsigned mode) {
  const QByteArray nativePath = QFile::encodeName(path);
  if (::unlink(nativePath.constData()) != 0 && errno != ENOENT) {
    qDebug() << "Cannot replace" << path << ::strerror(errno);
    return false;
  }
  const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    qDebug() << "Cannot create" << path << ::strerror(errno);
    return false;
  }
  // Every step is checked, the close too: a full or failing disk may show only there. Then
  // the file is read back. Nothing is flushed to the disk: this runs on the GUI thread, and
  // the next program reads what the system holds in its cache.
  const char* failed = nullptr;
  int error = 0;
  // The umask may have taken bits away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    failed = "set the mode of";
    error = errno;
  } else if (!writeAll(fd, bytes)) {
    failed = "write";
    error = errno;
  }
  if (::close(fd) != 0 && !failed) {
    failed = "close";
    error = errno;
  }
  if (!failed && !holdsExactly(nativePath, bytes)) failed = "read back what was written to";
  if (!failed) return true;
  qDebug() << "Cannot" << failed << path << (error ? ::strerror(error) : "");
  // Nothing half written stays for a program to act on.
  ::unlink(nativePath.constData());
  return false;
}

QString writeStarterScript(const QString& bundlePath, const QString& name,
                           const QString& launcher) {
  const QString command =
      scriptCommand(launcher) + QLatin1Char(' ') + ProcessTools::shellQuoted(bundlePath);
  const QString path = SessionLayout::tempFilePath(name);
  if (!writeFreshFile(path, command.toUtf8(), S_IRWXU)) return QString();
  return path;
}
