// The updater's one window: version, channel and step, progress, details and banner. It
// owns the session engine and turns fatal errors into exit codes.
#pragma once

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

  void updateVersionLabel();
  // Step one only: deletes both force-update markers in the temporary directory.
  void delete_force_update_files();
  // Creates or empties the marker <temporary directory>/<name>.
  void write_force_update_file(const QString& name);

  UpdateEngine* engine() const { return m_engine; }

  static MainWindow* s_instance;

 public slots:
  // An install command needs a restart of the computer: asks the user once per run, leaves
  // the answer as a marker file and quits.
  void onRebootWithConfirmation();
  void onFatalConfigError(QString errorMessage);
  void onFatalError(QString errorMessage);
  void onError(QString errorMessage);
  void onStartUpdate();
  void onAppendText(QString text);
  void onProgressUpdate(qreal doneFrac);
  void onOtherInstanceActivate(QString message);
  void onDetailsPressed();

 private:
  Configuration* m_config = nullptr;
  UpdateEngine* m_engine = nullptr;
  bool m_finished = false;
  bool m_closeRequested = false;
  bool m_started = false;
  bool m_rebootRequested = false;
};
