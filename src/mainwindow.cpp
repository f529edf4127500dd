#include "mainwindow.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include <cmath>

#include <unistd.h>

#include "configuration.h"
#include "containedpath.h"
#include "handover.h"
#include "prepostinstalltaskspecification.h"
#include "processtools.h"
#include "sessionlayout.h"
#include "updateengine.h"
#include "updaterlock.h"

MainWindow* MainWindow::s_instance = nullptr;

// The logo's resource lives in the updater_core library, whose registration the linker
// drops unless something refers to it.
static void initResources() { Q_INIT_RESOURCE(korvane); }

namespace {
const char kMakerUrl[] = "https://www.korvane.example/";
const int kProgressScale = 1000;  // the bar's range
// The root's value is a sum of floating-point shares; a last step that lands a hair past
// the end still fills the bar.
const qreal kProgressSlack = 1.001;
const int kNextProgramDelayMs = 1000;
// How long step one waits for step two to hold the updater lock: a staged updater itself waits
// up to 20 s for a holder (another start may take the lock the moment step one lets go of
// it), and then needs a moment to start on a busy machine.
const int kStepTwoWaitMs = 30000;

const char* const kLinkedTools[] = {"update", "package_inst", "error_report"};
const char* const kLinkedModules[] = {"Core", "Gui", "Widgets", "Network", "PrintSupport"};

bool makeLink(const QString& target, const QString& link) {
  return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}
}  // namespace

MainWindow::MainWindow(Configuration* config)
    : QWidget(nullptr), m_config(config), m_stepTwoWaitMs(kStepTwoWaitMs) {
  s_instance = this;
  m_engine = new UpdateEngine(m_config, this);
  connect(m_engine, SIGNAL(error(QString)), this, SLOT(onError(QString)));
  connect(m_engine, SIGNAL(fatalError(QString)), this, SLOT(onFatalError(QString)));
  connect(m_engine, SIGNAL(updateProgress(qreal)), this, SLOT(onProgressUpdate(qreal)));
  connect(m_engine, SIGNAL(message(QString)), this, SLOT(onAppendText(QString)));
  connect(m_engine, SIGNAL(updateFinished()), this, SLOT(onUpdateFinished()));
  connect(m_engine, SIGNAL(updateCanceled()), this, SLOT(onUpdateCanceled()));
  connect(m_engine, SIGNAL(bannerFound(QByteArray, QString)), this,
          SLOT(onBannerFound(QByteArray, QString)));

  initResources();
  setupUi(this);
  connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
          Qt::QueuedConnection);
  korvaneLabel->setUrl(QString::fromLatin1(kMakerUrl));
  outputTextEdit->hide();

  connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
  connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);
  m_engine->getBanner();
}

MainWindow::~MainWindow() { s_instance = nullptr; }

void MainWindow::updateVersionLabel() {
  QString text;
  if (!m_config->m_versionString.isEmpty()) {
    // The version string is the server's (or the command line's): text, never markup. It is
    // escaped into the label's rich text rather than the label made plain, which would lose
    // the bold title, the channel's emphasis and the step in italics.
    text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
            tr("Update to Korvane %1").arg(m_config->m_versionString.toHtmlEscaped()) +
            QStringLiteral("</div>");
  }
  QString channel;
  switch (m_config->m_channel) {
    case 0: channel = tr("Stable"); break;
    case 1: channel = tr("Beta"); break;
    case 2: channel = tr("Alpha"); break;
    default: break;
  }
  text += QStringLiteral("<div style=\"margin-top:4px\">") +
          tr("You are currently on <strong>%1 channel</strong>.").arg(channel) +
          QStringLiteral("</div>");
  text += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">") +
          (m_config->m_updateType == 0 ? tr("Step one: Updating updater")
                                       : tr("Step two: Updating Korvane client")) +
          QStringLiteral("</div>");
  versionLabel->setText(text);
}

void MainWindow::delete_force_update_files() {
  qDebug() << "delete_force_update_files" << m_config->m_updateType;
  if (m_config->m_updateType != 0) return;
  QFile::remove(SessionLayout::tempFilePath(SessionLayout::forceUpdateMarkerName()));
  QFile::remove(SessionLayout::tempFilePath(SessionLayout::forceUpdateCheckMarkerName()));
}

void MainWindow::write_force_update_file(const QString& name) {
  // Made anew, as the arguments file is: the temporary folder is shared, and a link planted
  // at the marker's name must not lead the write elsewhere.
  if (!writeFreshFile(SessionLayout::tempFilePath(name), QByteArray(), 0644)) {
    outputTextEdit->append(tr("Failed to store force update notice"));
    qDebug() << "Failed to store force update notice";
  }
}

void MainWindow::onRebootWithConfirmation() {
  // Every command that asks sends a request, and the next may arrive while the question is
  // open (the box runs an event loop): the user is asked once.
  if (m_rebootRequested) {
    qDebug() << "onRebootWithConfirmation: already asked";
    return;
  }
  qDebug() << "onRebootWithConfirmation";
  m_rebootRequested = true;
  const QMessageBox::StandardButton answer = QMessageBox::question(
      this, tr("Confirm reboot"),
      tr("<p>A computer restart is required to proceed with the client update. If you do not "
         "reboot now, the Korvane update will be cancelled.</p><p>Do you want to reboot "
         "now?</p>"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer == QMessageBox::Yes) {
    write_force_update_file(SessionLayout::forceUpdateMarkerName());
    QApplication::beep();
  } else {
    write_force_update_file(SessionLayout::forceUpdateCheckMarkerName());
  }
  // The run ends with the answer: the tree went on while the question was open, and nothing
  // of it may hold the end, an install command that does not end least of all.
  PrePostInstallFunc::endAllCommands();
  m_engine->stopBackgroundWork();
  QCoreApplication::quit();
}

void MainWindow::fatal(const QString& errorMessage, int code) {
  // The box's own event loop still delivers the start timer and Configuration::ready.
  m_fatal = true;
  QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
  QCoreApplication::exit(code);
}

void MainWindow::onFatalConfigError(QString errorMessage) { fatal(errorMessage, 1); }

void MainWindow::onFatalError(QString errorMessage) { fatal(errorMessage, 2); }

void MainWindow::onError(QString errorMessage) {
  outputTextEdit->append(errorMessage);
  QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
}

void MainWindow::onStartUpdate() {
  qDebug() << "onStartUpdate" << m_finished << m_started;
  if (m_finished || m_started) return;
  if (m_fatal) {
    qDebug() << "Not starting update after a fatal error";
    return;
  }
  if (m_engine->isActive()) {
    qDebug() << "Session already active";
    return;
  }
  if (!m_config->m_ready) {
    qDebug() << "Aborting start update, configuration not yet ready";
    return;
  }
  qDebug() << "Configuration ready for version" << m_config->m_versionNumber
           << m_config->m_versionString;
  // Set first: a fatal box that initialize brings up runs a nested loop, which still
  // delivers the start timer and Configuration::ready.
  m_started = true;
  if (!m_engine->initialize()) return;
  qDebug() << "Update engine initialized";
  m_engine->startUpdate();
}

void MainWindow::onStartNewUpdater() {
  qDebug() << "onStartNewUpdater";
  // Step two shares the temporary folder: nothing of step one may go on there once step two
  // can start.
  m_engine->stopBackgroundWork([this] { startStepTwo(); });
}

void MainWindow::startStepTwo() {
  const QStringList args{
      QStringLiteral("--clientupdate"), Configuration::getDefaultClientType(1),
      QString::number(m_config->m_versionNumber),
      m_config->m_versionString.isEmpty() ? QStringLiteral("#") : m_config->m_versionString};
  const QString script = ProcessTools::prepareClientUpdater(m_config->m_tempDir, args);
  if (script.isEmpty()) {
    stepTwoNotStarted();
    return;
  }
  // Without the updater lock (an updater run inside a test) there is nothing to hand over.
  UpdaterLock* lock = UpdaterLock::heldByThisProcess();
  if (!lock) {
    if (ProcessTools::runStarterScript(script))
      stepTwoStarted();
    else
      stepTwoNotStarted();
    return;
  }
  // Step two is started detached, by the launcher: the lock cannot go with it. It is kept
  // while step two starts, so that no other start finds it free meanwhile, and let go once
  // step two waits for it; step one has done its part only once step two holds it.
  auto* handover = new Handover(lock, m_config->m_tempDir, m_stepTwoWaitMs, this);
  handover->clearNote();
  if (!ProcessTools::runStarterScript(script)) {
    delete handover;
    stepTwoNotStarted();
    return;
  }
  connect(handover, &Handover::finished, this, [this, handover](bool stepTwoHoldsTheLock) {
    handover->deleteLater();
    if (stepTwoHoldsTheLock) {
      stepTwoStarted();
      return;
    }
    // The arguments file stays: a staged updater that comes late, or the next start of the
    // installed updater, resumes step two from it.
    stepTwoNotStarted();
  });
  handover->wait();
}

void MainWindow::stepTwoStarted() {
  m_engine->reportSuccess();
  close();
}

void MainWindow::stepTwoNotStarted() {
  // Step one is not done while step two does not run. Its session folder, the staged
  // updater and the session record stay, and the next start resumes them; the window stays
  // open like that of any failed session.
  m_finished = false;
  outputTextEdit->append(
      tr("Step two of the update could not be started from the temporary folder %1")
          .arg(QDir::toNativeSeparators(QDir::tempPath())));
  showFailure();
}

void MainWindow::onStartKV3Client() {
  if (m_config->m_updateType == 1) ProcessTools::startKv3Client(m_config->m_clientDir);
  close();
}

void MainWindow::onAppendText(QString text) { outputTextEdit->append(text); }

void MainWindow::onProgressUpdate(qreal doneFrac) {
  if (std::isnan(doneFrac)) return;
  // The root's weights add up to more than 1; a value well past the end leaves the bar alone.
  if (doneFrac > 1.0 && doneFrac <= kProgressSlack) doneFrac = 1.0;
  const qreal scaled = doneFrac * kProgressScale;
  if (scaled > kProgressScale) return;
  totalProgressBar->setValue(static_cast<int>(scaled));
}

void MainWindow::onUpdateFinished() {
  qDebug() << "onUpdateFinished";
  m_finished = true;
  if (m_rebootRequested) return;
  if (m_config->m_updateType == 0) {
    QTimer::singleShot(kNextProgramDelayMs, this, &MainWindow::onStartNewUpdater);
    return;
  }
  linkToolFrameworks();
  QTimer::singleShot(kNextProgramDelayMs, this, &MainWindow::onStartKV3Client);
}

void MainWindow::linkToolFrameworks() {
  const QString support = m_config->m_clientDir + QStringLiteral("SharedSupport/");
  for (const char* tool : kLinkedTools) {
    const QString folder =
        support + QLatin1String(tool) + QStringLiteral(".app/Contents/Frameworks");
    for (const char* module : kLinkedModules) {
      const QString library =
          QStringLiteral("libQt5") + QLatin1String(module) + QStringLiteral(".dylib");
      const QString link = folder + QLatin1Char('/') + library;
      if (ContainedPath::isTaken(link)) continue;
      QDir().mkdir(folder);
      const QString target = QStringLiteral("../../../../Frameworks/") + library;
      makeLink(target, link);
      qDebug() << "Creating tools framework symlink:" << target << link;
    }
  }
  const QString quazip = QStringLiteral("libquazip.dylib");
  const QString link = support + QStringLiteral("error_report.app/Contents/Frameworks/") + quazip;
  if (!ContainedPath::isTaken(link))
    makeLink(QStringLiteral("../../../../Frameworks/") + quazip, link);
}

void MainWindow::onUpdateCanceled() {
  qDebug() << "onUpdateCanceled";
  if (m_closeRequested) {
    QCoreApplication::quit();
    return;
  }
  m_finished = false;
  m_engine->resetAfterCancel();
  showFailure();
}

void MainWindow::showFailure() {
  outputTextEdit->append(tr("Update cancelled"));
  totalProgressBar->setValue(0);
  if (m_cancelBoxOpen) return;
  m_cancelBoxOpen = true;
  QMessageBox::critical(this, tr("Update"),
                        tr("Update cancelled. Push \"Details\" to check reasons."),
                        QMessageBox::Ok);
  m_cancelBoxOpen = false;
}

void MainWindow::onOtherInstanceActivate(QString) {}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl) {
  qDebug() << "Banner data available";
  QPixmap pixmap;
  if (!pixmap.loadFromData(bannerImage)) {
    qDebug() << "Could not load pixmap for banner. Error in data";
    return;
  }
  const QUrl url(clickUrl, QUrl::TolerantMode);
  banner->setToolTip(
      tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host(QUrl::FullyDecoded)));
  banner->setUrl(clickUrl);
  banner->setPixmap(pixmap);
  qDebug() << "Banner pixmap loaded";

  // The cache lies in the temporary directory: each file is made anew, never written through
  // whatever stands at its name.
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  if (buffer.open(QIODevice::WriteOnly) &&
      pixmap.save(&buffer, QFileInfo(SessionLayout::bannerImagePath()).suffix().toLatin1())) {
    writeFreshFile(SessionLayout::bannerImagePath(), jpeg, 0600);
  }
  writeFreshFile(SessionLayout::bannerClickPath(), clickUrl.toUtf8().toPercentEncoding(), 0600);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (m_engine->isActive()) {
    event->ignore();
    if (m_closeRequested || m_closeQuestionOpen) return;
    m_closeQuestionOpen = true;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Question"),
        tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    m_closeQuestionOpen = false;
    if (answer == QMessageBox::Yes) {
      m_closeRequested = true;
      m_engine->cancelUpdate();
    }
    return;
  }
  if (m_config->m_updateType == 1) {
    qDebug() << "*** Deleting temp banner";
    QFile::remove(SessionLayout::bannerImagePath());
    QFile::remove(SessionLayout::bannerClickPath());
  }
  event->accept();
}

void MainWindow::onDetailsPressed() {
  if (!outputTextEdit->isVisible()) return;
  QScrollBar* bar = outputTextEdit->verticalScrollBar();
  bar->setValue(bar->maximum());
}
