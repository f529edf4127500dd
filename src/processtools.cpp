#include "processtools.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kv_addresses.h"
#include "sessionlayout.h"

namespace {
const char kClientBundle[] = "../../Korvane 3 Client.app";

// The launcher's name in the script: the macOS one is reached as "open" on the shell's path.
QString scriptCommand() {
  const QString program = ProcessTools::launcher();
  if (program == QLatin1String("/usr/bin/open")) return QStringLiteral("open");
  return ProcessTools::escapeBlanks(program);
}
}  // namespace

QString ProcessTools::launcher() { return QString::fromUtf8(KV_LAUNCHER); }

QString ProcessTools::escapeBlanks(const QString& path) {
  QString escaped = path;
  escaped.replace(QLatin1Char(' '), QLatin1String("\\ "));
  return escaped;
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

void ProcessTools::startClientUpdater(const QString& sessionDir, const QStringList& args) {
  qDebug() << "startClientUpdater" << sessionDir << args;
  startNewUpdater_mac(sessionDir, args);
}

bool ProcessTools::writeArgsFile(const QStringList& args) {
  QByteArray bytes;
  for (const QString& arg : args) {
    bytes += arg.toLatin1();
    bytes += '\n';
  }
  return writeFreshFile(argsFilePath(), bytes, S_IRUSR | S_IWUSR);
}

void ProcessTools::startNewUpdater_mac(const QString& sessionDir, const QStringList& args) {
  qDebug() << "startNewUpdater_mac" << sessionDir << args;
  writeArgsFile(args);
  const QString script = writeStarterScript(SessionLayout(sessionDir).stagedBundlePath(),
                                            SessionLayout::starterScriptName());
  if (script.isEmpty()) {
    qDebug() << "Failed to write temp update starter for second update step";
    return;
  }
  qDebug() << "starting" << script;
#ifdef Q_OS_MACOS
  // Never destroyed and never waited for: the script must outlive the updater.
  auto* process = new QProcess();
  process->start(script, QStringList());
#else
  // Qt starts programs with execv, which does not hand a file without an interpreter line
  // to the shell; the script's bytes stay as they are and the shell is named instead. It
  // runs detached, so it outlives the updater without a process object left behind.
  QProcess::startDetached(QStringLiteral("/bin/sh"), QStringList{script});
#endif
}

bool writeFreshFile(const QString& path, const QByteArray& bytes, unsigned mode) {
  const QByteArray nativePath = QFile::encodeName(path);
  if (::unlink(nativePath.constData()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // The umask may have taken bits away.
  ::fchmod(fd, static_cast<mode_t>(mode));
  QFile file;
  if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  const bool written = file.write(bytes) == bytes.size() && file.flush();
  file.close();
  return written;
}

QString writeStarterScript(const QString& bundlePath, const QString& name) {
  const QString command =
      scriptCommand() + QLatin1Char(' ') + ProcessTools::escapeBlanks(bundlePath);
  const QString path = SessionLayout::tempFilePath(name);
  if (!writeFreshFile(path, command.toLatin1(), S_IRWXU)) return QString();
  return path;
}
