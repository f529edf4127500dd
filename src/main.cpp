// The updater's entry point: start-up in a fixed order, the event loop, and a shutdown that
// lets every worker finish before anything it reports to goes away.
#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include "configuration.h"
#include "logfile.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "updatechecker.h"
#include "updateengine.h"

namespace {
const int kStartDelayMs = 2000;
// A version query still running at exit is told to stop; its thread normally ends at once,
// and the bound keeps a stuck network stack from holding the exit up for ever.
const unsigned long kVersionThreadWaitMs = 5000;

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
  removeLeftovers(installPath);

  const QString locale = QLocale::system().name();
  QTranslator updaterTranslator;
  updaterTranslator.load(installPath + QStringLiteral("/translations/update_") + locale);
  app.installTranslator(&updaterTranslator);
  QTranslator qtTranslator;
  qtTranslator.load(installPath + QStringLiteral("/translations/qt_") + locale);
  app.installTranslator(&qtTranslator);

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
  // done before those objects are destroyed below.
  QThreadPool::globalInstance()->waitForDone();
  if (!HTTPDownloader::stopAll(kVersionThreadWaitMs)) {
    qDebug() << "Version query still running at exit";
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  LogFile::instance().close();
  shutdownProtobuf();
  return result;
}
