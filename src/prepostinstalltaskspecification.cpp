#include "prepostinstalltaskspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>

#include <signal.h>
#include <unistd.h>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "containedpath.h"
#include "mainwindow.h"
#include "sessionlayout.h"

namespace {
const int kStartTimeoutMs = 5000;
// Not a limit: the wait is repeated for as long as the command runs.
const int kFinishRoundMs = 30000;
const int kRebootRequired = 1010;
// The same code as a POSIX exit status, which keeps only the low 8 bits (1010 & 0xff).
const int kRebootRequiredStatus = kRebootRequired & 0xff;

const QFile::Permissions kExecutableMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
    QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// The process groups of the commands that run, and whether the run has ended them.
QMutex g_commandsMutex;
QSet<qint64> g_commandGroups;
bool g_commandsEnded = false;

// A command in a process group of its own, so that it can be ended together with whatever
// it started.
class CommandProcess : public QProcess {
 protected:
  // In the child, between fork and exec.
  void setupChildProcess() override { ::setpgid(0, 0); }
};
}  // namespace

void PrePostInstallFunc::endAllCommands() {
  QMutexLocker lock(&g_commandsMutex);
  g_commandsEnded = true;
  for (const qint64 group : qAsConst(g_commandGroups)) {
    qDebug() << "Ending the install command of process group" << group;
    ::kill(static_cast<pid_t>(-group), SIGKILL);
  }
}

void PrePostInstallFunc::allowCommands() {
  QMutexLocker lock(&g_commandsMutex);
  g_commandsEnded = false;
}

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<PrePostEntry>* list,
                                                                         Configuration* config,
                                                                         QObject* parent,
                                                                         qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_list(list), m_config(config) {}

void PrePostInstallListTaskSpecification::execute() {
  if (!m_list->isEmpty() && !emitMessage("Starting install condition")) return;
  for (PrePostEntry& entry : *m_list) {
    addSubTask(new PrePostInstallTaskSpecification(&entry, m_config, this, 0.1));
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

void PrePostInstallListTaskSpecification::reset() {
  deleteSubTasks();
  TaskSpecification::reset();
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(PrePostEntry* entry,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_entry(entry), m_config(config) {}

ASyncFunc* PrePostInstallTaskSpecification::createFunc() {
  auto* func = new PrePostInstallFunc(m_entry, m_config);
  if (MainWindow::s_instance) {
    connect(func, &PrePostInstallFunc::reboot_with_confirmation, MainWindow::s_instance,
            &MainWindow::onRebootWithConfirmation, Qt::QueuedConnection);
  }
  return func;
}

void PrePostInstallTaskSpecification::runDone(bool result) {
  if (result)
    setFinished();
  else
    setFailed();
}

PrePostInstallFunc::PrePostInstallFunc(PrePostEntry* entry, Configuration* config)
    : m_entry(&m_ownEntry), m_config(config), m_ownEntry(*entry) {}

QString PrePostInstallFunc::vouchedProgram(const QString& program) const {
  // Only a file of this plan whose hash the plan names may run: the session folder holds
  // downloads, and a command key naming any other file there (or a link out of it) would
  // start whatever lies there.
  if (m_entry->hash.isEmpty()) {
    qDebug() << "Install command not vouched for by the plan" << program;
    return QString();
  }
  QString resolved;
  if (!ContainedPath::resolveAll(m_config->m_tempDir, program, &resolved) ||
      !QFileInfo(resolved).isFile()) {
    qDebug() << "Install command missing or outside the session folder" << program;
    return QString();
  }
  // Hashed just before the start: the file may have changed since its download was checked.
  CheckSigFunc check(resolved, m_entry->hash);
  if (!check.run()) {
    qDebug() << "Install command does not match its hash" << resolved;
    return QString();
  }
  // A download is written with the default mode; the command must be executable.
  if (!QFile::setPermissions(resolved, kExecutableMode)) {
    qDebug() << "Could not make the install command executable" << resolved;
    return QString();
  }
  return resolved;
}

bool PrePostInstallFunc::run() {
  const QString command = m_entry->command;
  QStringList arguments;
  for (const QString& arg : m_entry->args) arguments << QStringLiteral("--") + arg;
  qDebug() << "Starting" << command;
  qDebug() << "args" << arguments;
  qDebug() << "temp dir:" << m_config->m_tempDir;
  emit message(QString("Starting %1").arg(command));

  const QString program = SessionLayout::of(*m_config).commandPath(*m_entry);
  const QString vouched = vouchedProgram(program);
  if (vouched.isEmpty()) {
    qDebug() << "Failed to run process, state" << QProcess::NotRunning;
    emit message(QString("Failed to run %1").arg(command));
    return false;
  }

  CommandProcess process;
  // Nothing reads what a command prints; taken in, a command that prints without end would
  // grow the updater without end.
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  {
    // Started under the lock, so that an end of all commands comes before the start (and
    // none is made) or after the group is known (and it is ended).
    QMutexLocker lock(&g_commandsMutex);
    if (g_commandsEnded) {
      qDebug() << "Not starting" << command << ", the run has ended";
      return false;
    }
    process.start(vouched, arguments, QIODevice::ReadOnly);
    const qint64 pid = process.processId();
    if (pid > 0) {
      // The child makes its group too; whichever comes first, the group exists from here on.
      ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
      g_commandGroups.insert(pid);
    }
  }
  const qint64 group = process.processId();
  const auto forget = qScopeGuard([group] {
    QMutexLocker lock(&g_commandsMutex);
    g_commandGroups.remove(group);
  });
  qDebug() << "Starting" << command << "state" << process.state();
  if (process.state() == QProcess::NotRunning) {
    qDebug() << "Failed to start process, state =" << process.state()
             << ", error =" << process.errorString();
    emit message(QString("Failed to start %1: %2").arg(command, process.errorString()));
    return false;
  }
  process.waitForStarted(kStartTimeoutMs);
  if (process.state() != QProcess::Running) {
    qDebug() << "Failed to run process, state" << process.state();
    emit message(QString("Failed to run %1").arg(command));
    return false;
  }
  while (process.state() == QProcess::Running) process.waitForFinished(kFinishRoundMs);

  const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  qDebug() << "Process exit code:" << code;
  if (code == 0) {
    emit message(QString("%1 completed sucessfully").arg(command));
    return true;
  }
  if (code == kRebootRequired || code == kRebootRequiredStatus) {
    emit message(QString("%1 completed sucessfully, reboot required").arg(command));
    emit reboot_with_confirmation();
    return true;
  }
  if (code == 1) {
    emit message(QString("Failed to complete %1, exit code: %2").arg(command).arg(code));
    return false;
  }
  return false;
}
