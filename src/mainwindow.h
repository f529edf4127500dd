// The updater's one window: version, channel and step, progress, details and banner. It
// owns the session engine and turns fatal errors into exit codes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "ui_mainwindow.h"

class Configuration;
class UpdateEngine;

class MainWindow : public QWidget, public Ui::MainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(Configuration* config);
  ~MainWindow() override;

  // Fills the version label: the version string (as text, whatever markup it holds), the
  // channel and the step.
  void updateVersionLabel();
  // Step one only: deletes both force-update markers in the temporary directory.
  void delete_force_update_files();
  // Creates or empties the marker <temporary directory>/<name>.
  void write_force_update_file(const QString& name);

  UpdateEngine* engine() const { return m_engine; }
  // How long the end of step one waits for step two to hold the updater lock.
  void setStepTwoWaitMs(int ms) { m_stepTwoWaitMs = ms; }

  static MainWindow* s_instance;

 public slots:
  // An install command needs a restart of the computer: asks the user once per run, leaves
  // the answer as a marker file and quits.
  void onRebootWithConfirmation();
  void onFatalConfigError(QString errorMessage);
  void onFatalError(QString errorMessage);
  void onError(QString errorMessage);
  void onStartUpdate();
  void onStartNewUpdater();
  void onStartKV3Client();
  void onAppendText(QString text);
  void onProgressUpdate(qreal doneFrac);
  void onUpdateFinished();
  void onUpdateCanceled();
  void onOtherInstanceActivate(QString message);
  void onBannerFound(QByteArray bannerImage, QString clickUrl);
  void onDetailsPressed();

 protected:
  // During a session the close is refused and the user asked whether to abort; otherwise
  // the window closes (after step two, with the banner cache).
  void closeEvent(QCloseEvent* event) override;

 private:
  // The box of a fatal error, then the end of the event loop with code.
  void fatal(const QString& errorMessage, int code);
  // The end of a session that failed: "Update cancelled", an empty bar and the notice (one at
  // a time).
  void showFailure();
  // Links the tools of the client bundle to the client's Qt libraries.
  void linkToolFrameworks();
  // The end of step one, once nothing of it runs beside the session any more: writes what
  // step two needs, hands the updater lock over and starts it.
  void startStepTwo();
  // Step two holds the lock: step one succeeded, and the window closes.
  void stepTwoStarted();
  // Step two could not be started, or did not take the lock in time: the failure's notice.
  void stepTwoNotStarted();

  Configuration* m_config = nullptr;
  UpdateEngine* m_engine = nullptr;
  bool m_finished = false;
  bool m_closeRequested = false;
  bool m_started = false;
  bool m_rebootRequested = false;
  // A fatal error is being reported: no session may start any more.
  bool m_fatal = false;
  // The abort question or the cancel notice is open; its nested loop may deliver a second
  // close or a second end of session.
  bool m_closeQuestionOpen = false;
  bool m_cancelBoxOpen = false;
  int m_stepTwoWaitMs;
};
