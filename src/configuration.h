// The settings of one run: which step, channel, client type and target version, the session
// and client folders and the network settings, with the updater's folder rules.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "updatechecker.h"

class Configuration : public QObject {
  Q_OBJECT
 public:
  Configuration();

  // Fills the configuration from QCoreApplication::arguments(), or from the arguments file
  // when there are none. false when the version number given is no number or the version
  // string is no plausible version (more than 64 characters, or control characters in it);
  // the reason has then gone out through fatalError, and an arguments file it came from
  // has been removed.
  bool parseCommandLineOptions();
  // The same for an explicit argument list whose element 0 is the program.
  bool parseCommandLineOptions(QStringList args);

  bool parseTypeAndVersion(const QStringList& args, int index);
  // Keeps a number already set; otherwise parses text (decimal) and emits fatalError with
  // errorFormat.arg(text) when it is no number.
  bool setVersionNumber(const QString& text, const QString& errorFormat);

  // Fixes the session folder and the client folder; empty arguments make a new session
  // folder and take the default client folder. false after fatalError.
  bool initalizeStart(const QString& tempDir, const QString& clientDir);
  // Reads [update] proxy and streams of the install folder's update.ini.
  void readUpdaterSettings();

  static QStringList readArgsFile();
  // The install folder, keeping its "../" parts and ending in "/".
  static QString getInstallPath();
  // The same folder in clean form, without a trailing separator.
  static QString getInstallDir();
  // KV3_CONFIG_DIR when set and not empty, else the generic data location's "Korvane 3/";
  // ends in a separator.
  static QString getConfigDir();
  static QString getDefaultClientType(int updateType);
  static QString getChannelUrl();
  static QString getClientExecutableName();
  static bool isClientDir(const QString& dir);
  // True only for a real folder (no link) with a session folder's name (SessionLayout) directly in
  // the temporary directory: the only kind of folder a session may empty and remove. The
  // session record that names it is a file the user can write.
  static bool isSessionDir(const QString& dir);
  // The session folder this program lies in when it is a staged updater (its install folder
  // is <session>/SharedSupport, SessionLayout::stagedInstallPath, in a session folder of the
  // temporary directory); empty for any other program, the installed updater included.
  static QString getStagedSessionDir();

  bool m_ready = false;
  int m_updateType = 0;
  int m_channel = 0;
  QString m_clientType;
  int m_versionNumber = 0;
  QString m_versionString;
  QString m_tempDir;
  QString m_clientDir;
  QString m_proxy;
  int m_streams = 0;

 signals:
  void ready();
  void fatalError(QString errorMessage);
  void message(QString message);

 public slots:
  void on_updateAvailable(UpdateVersions versions);

 private:
  void getUpdateChannel();
  bool getDefaultParameters();
  bool createTempDir();

  static QString s_channelUrl;
  // Set while the version query started by getDefaultParameters is pending.
  bool m_queryPending = false;
};
