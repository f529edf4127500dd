// Starting the next program at the end of a session: the client after step two, the staged
// updater (through the arguments file and a starter script) after step one.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class ProcessTools {
 public:
  // Starts the client bundle clientDir + "../../Korvane 3 Client.app", detached.
  static void startKv3Client(const QString& clientDir);
  // Writes the arguments file with args and the starter script for the staged bundle of the
  // session sessionDir (SessionLayout::stagedBundlePath), then runs the script with the shell,
  // detached. true when step two was started: both files hold what was meant and the shell
  // runs. false otherwise; the arguments file is then gone, so that no later start takes the
  // session for step two's.
  static bool startClientUpdater(const QString& sessionDir, const QStringList& args);
  // The two halves of startClientUpdater, for a caller that does something in between (step
  // one lets go of the updater lock before step two starts). prepareClientUpdater writes the
  // arguments file and the starter script and returns the script's path, or an empty text
  // (and no arguments file) when either cannot be written as meant; runStarterScript runs
  // the script with the shell, detached, and removes the arguments file when it cannot.
  static QString prepareClientUpdater(const QString& sessionDir, const QStringList& args);
  static bool runStarterScript(const QString& script);

  // The program that starts a bundle, built in.
  static QString launcher();
  // path in single quotes, each single quote in it written as '\'': the shell reads it back
  // as one word, byte for byte, whatever it holds.
  static QString shellQuoted(const QString& path);
  static QString argsFilePath();
  // Writes the arguments file, one UTF-8 line per argument (as Configuration::readArgsFile
  // reads it), made anew with mode 0600 (the next start acts on it). false, and no file left,
  // when it cannot, or when an argument holds a line feed, a carriage return or a zero
  // character, which would not come back as that argument.
  static bool writeArgsFile(const QStringList& args);

 private:
  static void startKv3Client_mac(const QString& clientDir);
  static QString prepareNewUpdater_mac(const QString& sessionDir, const QStringList& args);
};

// Writes bytes to a new file at path with exactly the permission bits mode. Whatever stood
// there (a file, a link planted by someone else) is removed first, and the file is created
// exclusively, so nothing that appears in between is followed or reused. Every write and the
// close are checked, and the file is read back and compared (from the system's cache: it is
// not flushed to the disk). false when any step fails; the file made is then removed.
bool writeFreshFile(const QString& path, const QByteArray& bytes, unsigned mode);

// Writes the starter script called name in the temporary directory for the bundle at
// bundlePath: the launcher (the program that starts a bundle; the macOS one by its name
// "open", any other by its quoted path) and the quoted path, UTF-8, no line end, mode 0700.
// An existing file is removed first and the new one created exclusively, since it is run as a
// program. Returns its path, or an empty text when it cannot be written as meant.
QString writeStarterScript(const QString& bundlePath, const QString& name,
                           const QString& launcher = ProcessTools::launcher());
