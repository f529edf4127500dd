// The setting of the download tests: a download server on a free port, a configuration
// whose channel base is that server (through [Channel] alpha of KV3_CONFIG_DIR/update.ini),
// an empty session folder and the session's kind of network manager, connecting directly.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

#include "configuration.h"
#include "curlnetworkaccessmanager.h"
#include "download_server.h"
#include "downloadtaskspecification.h"
#include "releasefiles.h"
#include "tasktestutil.h"

// The version folder every test release lives in.
constexpr int kTestVersion = 100;

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isReady());
    ASSERT_TRUE(configDir.isValid());
    ASSERT_TRUE(sessionDir.isValid());
    qputenv("KV3_CONFIG_DIR", QFile::encodeName(configDir.path()));
    QFile ini(configDir.filePath("update.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QString("[Channel]\nalpha=%1\nalphaRevno=%2\n")
                  .arg(server.baseUrl())
                  .arg(kTestVersion)
                  .toUtf8());
    ini.close();
    ASSERT_TRUE(
        config.parseCommandLineOptions({"update", "client", QString::number(kTestVersion)}));
    ASSERT_EQ(Configuration::getChannelUrl(), server.baseUrl());
    ASSERT_EQ(config.m_versionNumber, kTestVersion);
    config.m_tempDir = sessionDir.path();
    config.m_streams = 6;
    manager.setProxy(QNetworkProxy::NoProxy);
  }

  // The server path of a file below the version folder.
  static QString remote(const QString& url) { return QString("/%1/%2").arg(kTestVersion).arg(url); }
  // Serves data as <version>/<url>.
  void serve(const QString& url, const QByteArray& data) {
    ASSERT_TRUE(server.addFile(QString::number(kTestVersion) + "/" + url, data));
  }
  void rules(const QByteArray& json) { ASSERT_TRUE(server.setRules(json)); }

  QString session(const QString& rel) const { return sessionDir.filePath(rel); }
  bool exists(const QString& rel) const { return QFileInfo::exists(session(rel)); }
  QByteArray read(const QString& rel) const {
    QFile f(session(rel));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Everything in the session folder, folders included, relative to it.
  QStringList sessionEntries() const {
    QStringList out;
    QDirIterator it(sessionDir.path(),
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(sessionDir.path()).relativeFilePath(it.next());
    out.sort();
    return out;
  }

  // One poll of the session engine's clock.
  struct Poll {
    qulonglong done = 0, total = 0, speed = 0;
    bool downloading = false;
  };
  static Poll poll(TaskSpecification* task) {
    Poll p;
    task->getDownloadProgress(p.done, p.total, p.speed, p.downloading);
    return p;
  }

  // Sets the trickling server's clock file to tick, replaced whole so that the server never
  // reads it half written.
  static void setClock(const QString& clock, int tick) {
    QFile file(clock + ".new");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(tick));
    file.close();
    ASSERT_EQ(std::rename(QFile::encodeName(clock + ".new").constData(),
                          QFile::encodeName(clock).constData()),
              0);
  }

  bool waitForRequests(const QString& path, int count) {
    return waitUntil([&] { return server.requestCount(path) >= count; });
  }

  DownloadServer server;
  QTemporaryDir configDir;
  QTemporaryDir sessionDir;
  Configuration config;
  CurlNetworkAccessManager manager;
};
