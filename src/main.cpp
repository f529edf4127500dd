// The updater's entry point: start-up in a fixed order, the event loop, and a shutdown that
// lets every worker finish before anything it reports to goes away, for a bounded time.
#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QMessageBox>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include <unistd.h>

#include "configuration.h"
#include "handover.h"
#include "logfile.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "sessionlayout.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updaterlock.h"

namespace {
const int kStartDelayMs = 2000;
// A version query still running at exit is told to stop; its thread normally ends at once,
// and the bound keeps a stuck network stack from holding the exit up for ever.
const unsigned long kVersionThreadWaitMs = 5000;
// A staged updater waits this long for a holder of the lock: step one lets go of it once step
// two waits for it, an older step one held it until it ended, and a start of the installed
// updater (the client starts it whenever it starts) may take it the moment it is free. The
// bound leaves room for a busy machine.
const int kStepOneEndWaitMs = 20000;
// What the end of the run waits at most for work that still runs in the pool. The end the
// user asks for has ended its install commands and stopped the sweeps, and every other end
// comes when the tree is done: past this, an item is taken for stuck (a disk that no longer
// answers), and the process ends without it.
const int kPoolEndWaitMs = 10000;

// Held from start-up to the end of the process; never released by hand, the system releases
// it when the process ends, however it ends.
UpdaterLock* s_lock = nullptr;

// What stands at the lock's name and cannot be removed stays until the user removes it: the
// box says what and where.
QString lockFailureText(const UpdaterLock& lock) {
  QString text = QStringLiteral("Unable to lock the temp directory.");
  if (!lock.obstacle().isEmpty()) {
    text += QLatin1Char(' ') + lock.obstacle() +
            QStringLiteral(" Start the update again once it is gone.");
  }
  return text;
}

// One updater at a time, before anything is touched. A staged updater says in the lock file
// that it waits (step one lets go of the lock for it), waits a bounded time for the holder,
// then says why it gives up; any other start that finds the lock held ends at once and removes
// its log (the client starts the installed updater whenever it starts). A staged
// updater that holds it says so in the lock file, for step one, which waits for that before
// it ends. Returns -1 when this run goes on, else its exit code.
int takeUpdaterLock() {
  s_lock = new UpdaterLock(SessionLayout::lockFilePath());
  const QString staged = Configuration::getStagedSessionDir();
  UpdaterLock::Result result = s_lock->acquire(0);
  if (result == UpdaterLock::Held && !staged.isEmpty()) {
    const QByteArray note = UpdaterLock::readNote(SessionLayout::lockFilePath());
    if (!Handover::announceWaiting(SessionLayout::lockFilePath(), staged))
      qDebug() << "Could not say in the updater lock that step two waits";
    qDebug() << "Updater lock held, waiting up to" << kStepOneEndWaitMs / 1000
             << "s for step one to end";
    QElapsedTimer waited;
    waited.start();
    result = s_lock->acquire(kStepOneEndWaitMs);
    if (result == UpdaterLock::Taken) {
      qDebug() << "Updater lock taken after" << waited.elapsed() << "ms";
    } else if (result == UpdaterLock::Held) {
      // Step one or an older one is stuck, or another start took the lock before us and may
      // resume the session itself. Either way the session stays as it is (the next start of
      // the installed updater resumes it from the arguments file), and the lock file holds
      // again what it held before our note that we wait. The user, who saw step one end,
      // learns why nothing follows; 1, as for a lock that cannot be had at all.
      qDebug() << "Updater lock still held after" << kStepOneEndWaitMs / 1000
               << "s, the session is left to the next start";
      Handover::withdrawWaiting(SessionLayout::lockFilePath(), staged, note);
      QMessageBox::critical(nullptr, QObject::tr("Error"),
                            QObject::tr("Another updater is still running, so step two of the "
                                        "update could not start. The update goes on at the next "
                                        "start."),
                            QMessageBox::Ok);
      return 1;
    }
  }
  switch (result) {
    case UpdaterLock::Taken: break;
    case UpdaterLock::Held:
      qDebug() << "Another updater is running, this start ends";
      LogFile::instance().removeOwn();
      return 0;
    case UpdaterLock::Failed:
      qDebug() << "Unable to lock" << SessionLayout::lockFilePath() << s_lock->errorString();
      QMessageBox::critical(nullptr, QObject::tr("Error"), lockFailureText(*s_lock),
                            QMessageBox::Ok);
      return 1;
  }
  // Another start took the lock between step one's end and ours and finished the session
  // (removing this program's folder with it): there is nothing left to do.
  if (!staged.isEmpty() && !Configuration::isSessionDir(staged)) {
    qDebug() << "The session of this updater is gone, this start ends" << staged;
    return 0;
  }
  qDebug() << "Updater lock taken" << SessionLayout::lockFilePath();
  if (!staged.isEmpty() && !Handover::announceStepTwo(*s_lock, staged))
    qDebug() << "Could not leave step two's note in the updater lock";
  return -1;
}

void removeLeftovers(const QString& installPath) {
  UpdateEngine::removeQt4Files(installPath);
  UpdateEngine::removeOldFiles(installPath);
  for (const char* sub : {"/old", "/imageformats", "/accessible", "/sqldrivers"}) {
    UpdateEngine::removeOldFiles(installPath + QLatin1String(sub));
  }
  QDir().rmdir(installPath + QStringLiteral("/old"));
  qDebug() << "Removing old files done";
}
}  // namespace

int main(int argc, char** argv) {
  initProtobuf();
  qRegisterMetaType<UpdateVersions>("UpdateVersions");
  LogFile::instance();
  qInstallMessageHandler(messageHandler);

  QApplication app(argc, argv);

  const QString installPath = Configuration::getInstallPath();
  qDebug() << "Korvane updater started";
  // Before the lock, which reads and touches nothing shared: a staged updater that cannot
  // take it says why in the user's language.
  const QString locale = QLocale::system().name();
  QTranslator updaterTranslator;
  updaterTranslator.load(installPath + QStringLiteral("/translations/update_") + locale);
  app.installTranslator(&updaterTranslator);
  QTranslator qtTranslator;
  qtTranslator.load(installPath + QStringLiteral("/translations/qt_") + locale);
  app.installTranslator(&qtTranslator);

  const int lockedOut = takeUpdaterLock();
  // Until the lock is held, the name of this start's second may be a running updater's log.
  if (s_lock->isHeld()) LogFile::instance().takeRunName();
  if (lockedOut >= 0) return lockedOut;
  removeLeftovers(installPath);

  Configuration config;
  MainWindow window(&config);
  if (!config.parseCommandLineOptions()) {
    qDebug() << "Failed to parse command line options, aborting";
    return 1;
  }
  QTimer::singleShot(kStartDelayMs, &window, &MainWindow::onStartUpdate);
  window.updateVersionLabel();
  window.show();
  window.delete_force_update_files();

  const int result = app.exec();

  // Work items report to tasks and the version thread to the configuration: both must be
  // done before those objects are destroyed below. What is stuck past the bound is left to
  // end with the process, as after a kill (the next start resumes from what is on the disk):
  // nothing that it reports to or reads may be destroyed meanwhile.
  if (!QThreadPool::globalInstance()->waitForDone(kPoolEndWaitMs)) {
    qDebug() << "Work of the pool still running after" << kPoolEndWaitMs / 1000
             << "s, the process ends without it";
    LogFile::instance().close();
    ::_exit(result);
  }
  if (!HTTPDownloader::stopAll(kVersionThreadWaitMs)) {
    qDebug() << "Version query still running at exit";
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  LogFile::instance().close();
  shutdownProtobuf();
  return result;
}
