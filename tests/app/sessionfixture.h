// Whole sessions in the window, run in the bundle tree of the test program: the real
// engine and task tree against the download test server on 127.0.0.1, whose area is the
// alpha channel of the tree's own configuration folder. The client is the tree's bundle.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

#include "boxanswerer.h"
#include "configuration.h"
#include "download_server.h"
#include "localservers.h"
#include "mainwindow.h"
#include "prepostinstalltaskspecification.h"
#include "processtools.h"
#include "releasearea.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier test's answer to the restart question ended the commands of its run.
    PrePostInstallFunc::allowCommands();
    QFile::remove(UpdateIniData::getIniPath());
    QFile::remove(configDir() + QStringLiteral("/update.ini"));
    QFile::remove(ProcessTools::argsFilePath());
    QDir tempDir(QDir::tempPath());
    for (const QString& entry :
         tempDir.entryList({QStringLiteral("korvane_temp_*"), QStringLiteral("kv3_force_update*")},
                           QDir::AllEntries | QDir::System)) {
      const QFileInfo info(tempDir.filePath(entry));
      if (info.isDir() && !info.isSymLink()) {
        QDir(info.filePath()).removeRecursively();
      } else {
        QFile::remove(info.filePath());
      }
    }
    server = std::make_unique<DownloadServer>();
    ASSERT_TRUE(server->isReady());
    areaRoot = server->root();
    record = temp(QStringLiteral("launched"));
    QFile::remove(record);
    qputenv("KV_OPEN_RECORD", QFile::encodeName(record));
    // The installed client: its program (named by Info.plist) and an old file.
    ASSERT_TRUE(writeFile(contents(QStringLiteral("Info.plist")),
                          "<plist><dict><key>CFBundleExecutable</key><string>kv3client_mac</string>"
                          "</dict></plist>"));
    ASSERT_TRUE(writeFile(contents(QStringLiteral("MacOS/kv3client_mac")), "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(QFile::setPermissions(
        contents(QStringLiteral("MacOS/kv3client_mac")),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(writeFile(contents(QStringLiteral("Resources/readme.txt")), "old readme\n"));
  }
  void TearDown() override {
    server.reset();
    qunsetenv("KV_OPEN_RECORD");
  }

  static QString temp(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }
  // A path in the client bundle's Contents folder.
  static QString contents(const QString& rel) {
    return QDir::cleanPath(Configuration::getInstallPath() + QStringLiteral("../") + rel);
  }
  QString channelBase() const { return areaRoot + QStringLiteral("/updater-images/client"); }
  std::unique_ptr<ReleaseArea> release(int version) {
    return std::make_unique<ReleaseArea>(channelBase(), version);
  }
  void setRules(const QByteArray& json) { ASSERT_TRUE(server->setRules(json)); }
  QString serverUrl(const QString& path) const { return server->baseUrl() + path; }
  // The channel of the tree's configuration folder: the alpha area on the test server.
  void setChannel(int revno) {
    QByteArray ini =
        "[Channel]\nalpha=" + serverUrl(QStringLiteral("updater-images/client/")).toLatin1() + "\n";
    if (revno) ini += "alphaRevno=" + QByteArray::number(revno) + "\n";
    ASSERT_TRUE(writeFile(configDir() + QStringLiteral("/update.ini"), ini));
  }
  // Waits until the launcher has recorded n programs: they start after the window closes.
  QStringList launchedAfterwards(int n) const {
    waitUntil([&] { return launched().size() >= n; });
    return launched();
  }
  // Neither the client nor a staged updater was started (the window logs each start as it
  // hands it to the launcher).
  bool nothingStarted() const {
    return !log.contains(QStringLiteral("startKv3Client")) &&
           !log.contains(QStringLiteral("startClientUpdater")) && launched().isEmpty();
  }
  // The programs the launcher started, in order.
  QStringList launched() const {
    QStringList out;
    for (const QByteArray& line : readFile(record).split('\n')) {
      if (line.startsWith("started ")) out << QString::fromUtf8(line.mid(line.indexOf(' ', 8) + 1));
    }
    return out;
  }

  // One run of the updater as main makes it: parse, start after startDelayMs, show. during
  // runs once the loop runs. Returns the loop's exit code; the window's details in details.
  int runWindow(const QStringList& args, const std::function<void(MainWindow&)>& during = {},
                int startDelayMs = 0) {
    Configuration config;
    MainWindow window(&config);
    if (!config.parseCommandLineOptions(QStringList{QStringLiteral("update")} + args)) return -1;
    QTimer::singleShot(startDelayMs, &window, &MainWindow::onStartUpdate);
    window.updateVersionLabel();
    window.show();
    window.delete_force_update_files();
    if (during) QTimer::singleShot(0, &window, [&] { during(window); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(kvtest::waitMs());
    const int code = QApplication::exec();
    details = window.outputTextEdit->toPlainText();
    // As main does: work items report to tasks, which go with the window.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
  }
  QStringList boxes() const {
    QStringList out;
    for (const BoxRecord& record : answerer.records()) out << BoxAnswerer::describe(record);
    return out;
  }

  QString areaRoot;
  QString record;
  QString details;
  BoxAnswerer answerer;
  QtLogCapture log;
  std::unique_ptr<DownloadServer> server;
};
