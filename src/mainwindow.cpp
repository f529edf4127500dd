#include "mainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScrollBar>

#include "configuration.h"
#include "updateengine.h"

MainWindow* MainWindow::s_instance = nullptr;

// The logo's resource lives in the updater_core library, whose registration the linker
// drops unless something refers to it.
static void initResources() { Q_INIT_RESOURCE(korvane); }

namespace {
const char kForceUpdateFile[] = "kv3_force_update";
const char kForceUpdateCheckFile[] = "kv3_force_update_check";
const char kMakerUrl[] = "https://www.korvane.example/";
const int kProgressScale = 1000;  // the bar's range

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

MainWindow::MainWindow(Configuration* config) : QWidget(nullptr), m_config(config) {
  s_instance = this;
  m_engine = new UpdateEngine(m_config, this);
  connect(m_engine, SIGNAL(error(QString)), this, SLOT(onError(QString)));
  connect(m_engine, SIGNAL(fatalError(QString)), this, SLOT(onFatalError(QString)));
  connect(m_engine, SIGNAL(updateProgress(qreal)), this, SLOT(onProgressUpdate(qreal)));
  connect(m_engine, SIGNAL(message(QString)), this, SLOT(onAppendText(QString)));

  initResources();
  setupUi(this);
  connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
          Qt::QueuedConnection);
  korvaneLabel->setUrl(QString::fromLatin1(kMakerUrl));
  outputTextEdit->hide();

  connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
  connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);
}

MainWindow::~MainWindow() { s_instance = nullptr; }

void MainWindow::updateVersionLabel() {
  QString text;
  if (!m_config->m_versionString.isEmpty()) {
    text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
            tr("Update to Korvane %1").arg(m_config->m_versionString) + QStringLiteral("</div>");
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
  QFile::remove(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kForceUpdateFile));
  QFile::remove(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kForceUpdateCheckFile));
}

void MainWindow::write_force_update_file(const QString& name) {
  QFile marker(QDir::tempPath() + QLatin1Char('/') + name);
  if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    outputTextEdit->append(tr("Failed to store force update notice"));
    qDebug() << "Failed to store force update notice";
    return;
  }
  marker.close();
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
    write_force_update_file(QLatin1String(kForceUpdateFile));
    QApplication::beep();
  } else {
    write_force_update_file(QLatin1String(kForceUpdateCheckFile));
  }
  QCoreApplication::quit();
}

void MainWindow::onFatalConfigError(QString errorMessage) {
  QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
  QCoreApplication::exit(1);
}

void MainWindow::onFatalError(QString errorMessage) {
  QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
  QCoreApplication::exit(2);
}

void MainWindow::onError(QString errorMessage) {
  outputTextEdit->append(errorMessage);
  QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
}

void MainWindow::onStartUpdate() {
  qDebug() << "onStartUpdate" << boolText(m_finished) << boolText(m_started);
  if (m_finished || m_started) return;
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
}

void MainWindow::onAppendText(QString text) { outputTextEdit->append(text); }

void MainWindow::onProgressUpdate(qreal doneFrac) {
  const qreal scaled = doneFrac * kProgressScale;
  // The root's weights add up to more than 1; a value past the end leaves the bar alone.
  if (scaled > kProgressScale) return;
  totalProgressBar->setValue(static_cast<int>(scaled));
}

void MainWindow::onOtherInstanceActivate(QString) {}

void MainWindow::onDetailsPressed() {
  if (!outputTextEdit->isVisible()) return;
  QScrollBar* bar = outputTextEdit->verticalScrollBar();
  bar->setValue(bar->maximum());
}
