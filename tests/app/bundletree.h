// A client bundle tree under a private folder with a copy of the updater inside it, and a
// run of that copy with its own TMPDIR and KV3_CONFIG_DIR. Also the fake version server.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class BundleTree {
 public:
  // Copies program to <root>/Korvane 3 Client.app/Contents/SharedSupport/update.app/
  // Contents/MacOS/<name>. The private TMPDIR starts with a banner cache, so that a run asks
  // no banner server: the banner's UDP port is the same for every test of the build, and
  // only tests that hold the lock of the built-in ports may talk to it.
  explicit BundleTree(const QString& program, const QString& name = QStringLiteral("update"));

  bool isValid() const { return m_ok; }
  QString root() const { return m_dir.path(); }
  QString tempDir() const { return root() + QStringLiteral("/tmp"); }
  QString configDir() const { return root() + QStringLiteral("/config"); }
  QString clientBundle() const { return root() + QStringLiteral("/Korvane 3 Client.app"); }
  QString contents() const { return clientBundle() + QStringLiteral("/Contents"); }
  QString sharedSupport() const { return contents() + QStringLiteral("/SharedSupport"); }
  QString updater() const { return m_updater; }

  // The environment of a run: private TMPDIR and KV3_CONFIG_DIR, headless, C locale.
  QProcessEnvironment environment() const;
  void setLogMarker();
  // The banner cache in the private TMPDIR: a small image and its click URL.
  bool seedBannerCache(const QString& clickUrl = QStringLiteral("http://127.0.0.1/banner"));
  void clearBannerCache();
  // The lines of the one log file of the run, or empty when there is none.
  QStringList logLines() const;
  QStringList logFiles() const;

 private:
  QTemporaryDir m_dir;
  QString m_updater;
  bool m_ok = false;
};

struct RunResult {
  bool finished = false;
  int exitCode = -1;
  QByteArray errors;
  QStringList boxes;  // "title|text|buttons|icon" of every box answered, in order
};

// Runs the updater copy to its end (at most timeoutMs) with the given arguments.
RunResult runToEnd(const BundleTree& tree, const QStringList& args, int timeoutMs,
                   const QProcessEnvironment& env);

// A run that stays open: started, then stopped by the test once it has seen what it needs.
class RunningUpdater {
 public:
  RunningUpdater(const BundleTree& tree, const QStringList& args, const QProcessEnvironment& env);
  ~RunningUpdater();
  // Waits until some log line contains text; false after timeoutMs.
  bool waitForLogLine(const QString& text, int timeoutMs);
  bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
  RunResult stop();

 private:
  const BundleTree& m_tree;
  QProcess m_process;
};

// The fake version server on the built-in port.
class VersionServer {
 public:
  explicit VersionServer(const QStringList& args);
  ~VersionServer();
  bool isReady() const { return m_ready; }

 private:
  QProcess m_process;
  bool m_ready = false;
};

QStringList boxesIn(const QByteArray& errors);
