/*
 * Builds a throwaway install tree around a copy of a program, runs that copy in a private
 * environment and collects what it leaves behind: exit code, standard error and log lines. A run
 * either goes to its end in one call or stays open in an object that watches the log until the
 * test stops it. Both pick the answered boxes out of standard error. Processes are driven by
 * blocking waits, so no event loop is needed, and the destructors end whatever still runs.
 */
#include "bundletree.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QThread>

#include "kv_addresses.h"
#include "wait_bound.h"

BundleTree::BundleTree(const QString& program, const QString& name) {
  if (!m_dir.isValid()) return;
  const QString macos = sharedSupport() + QStringLiteral("/update.app/Contents/MacOS");
  // The chain below stops at the first failure and leaves the tree invalid. Its order matters: the
  // folders must exist before the program is copied and the banner files are written into them.
  m_updater = macos + QLatin1Char('/') + name;
  // A copy, not a link: the program finds its folder through the resolved path.
  m_ok = QDir().mkpath(macos) && QDir().mkpath(tempDir()) && QDir().mkpath(configDir()) &&
         QFile::copy(program, m_updater) && seedBannerCache();
}

bool BundleTree::seedBannerCache(const QString& clickUrl) {
  QImage image(468, 60, QImage::Format_RGB32);
  image.fill(Qt::darkBlue);
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return false;
  QFile imageFile(tempDir() + QStringLiteral("/korvane_banner.jpg"));
  QFile clickFile(tempDir() + QStringLiteral("/korvane_banner.txt"));
  return imageFile.open(QIODevice::WriteOnly) && imageFile.write(png) == png.size() &&
         clickFile.open(QIODevice::WriteOnly) &&
         clickFile.write(clickUrl.toUtf8().toPercentEncoding()) >= 0;
}

void BundleTree::clearBannerCache() {
  QFile::remove(tempDir() + QStringLiteral("/korvane_banner.jpg"));
  QFile::remove(tempDir() + QStringLiteral("/korvane_banner.txt"));
}

QProcessEnvironment BundleTree::environment() const {
  // Starting from the test's own environment keeps entries such as PATH; the lines below replace
  // what would tie the run to the user's folders, display or language.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TMPDIR"), tempDir());
  env.insert(QStringLiteral("KV3_CONFIG_DIR"), configDir());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tempDir());
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  env.remove(QStringLiteral("LANG"));
  env.remove(QStringLiteral("LANGUAGE"));
  return env;
}

void BundleTree::setLogMarker() {
  QFile marker(tempDir() + QStringLiteral("/kv3_update_log"));
  marker.open(QIODevice::WriteOnly);
}

QStringList BundleTree::logFiles() const {
  return QDir(tempDir() + QStringLiteral("/korvane_update_log")).entryList(QDir::Files, QDir::Name);
}

// Reads the file afresh at each call, so a caller can poll a log that is still growing. With
// several files, the first by name is read.
QStringList BundleTree::logLines() const {
  const QStringList files = logFiles();
  if (files.isEmpty()) return QStringList();
  QFile file(tempDir() + QStringLiteral("/korvane_update_log/") + files.first());
  if (!file.open(QIODevice::ReadOnly)) return QStringList();
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList boxesIn(const QByteArray& errors) {
  QStringList boxes;
  for (const QByteArray& line : errors.split('\n')) {
    // 7 is the length of "KV_BOX " with its space: "KV_BOX Title|Text|Ok|Critical" gives
    // "Title|Text|Ok|Critical". Other output lines are dropped.
    if (line.startsWith("KV_BOX ")) boxes << QString::fromUtf8(line.mid(7));
  }
  return boxes;
}

RunResult runToEnd(const BundleTree& tree, const QStringList& args, int timeoutMs,
                   const QProcessEnvironment& env) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(tree.root());
  process.start(tree.updater(), args);
  RunResult result;
  // A program that does not start gives the default result: not finished, exit code -1.
  if (!process.waitForStarted(kvtest::waitMs())) return result;
  result.finished = process.waitForFinished(timeoutMs);
  if (!result.finished) {
    process.kill();
    // Waiting after the kill reaps the process and gathers its last output. finished stays false,
    // and the killed run reports -1 as its exit code.
    process.waitForFinished(kvtest::waitMs());
  }
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.errors = process.readAllStandardError();
  result.boxes = boxesIn(result.errors);
  return result;
}

// The tree is kept by reference and must outlive this object. A failed start is not reported here;
// isRunning() is then false.
RunningUpdater::RunningUpdater(const BundleTree& tree, const QStringList& args,
                               const QProcessEnvironment& env)
    : m_tree(tree) {
  m_process.setProcessEnvironment(env);
  m_process.setWorkingDirectory(tree.root());
  m_process.start(tree.updater(), args);
  m_process.waitForStarted(kvtest::waitMs());
}

RunningUpdater::~RunningUpdater() {
  if (m_process.state() != QProcess::NotRunning) {
    m_process.kill();
    m_process.waitForFinished(kvtest::waitMs());
  }
}

bool RunningUpdater::waitForLogLine(const QString& text, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    for (const QString& line : m_tree.logLines()) {
      if (line.contains(text)) return true;
    }
    // Checked after the log is read, so the lines a process wrote just before it ended are still
    // searched once its end is noticed.
    if (m_process.state() == QProcess::NotRunning) return false;
    // Serves as the pause between two looks at the log and also updates the process state, which
    // would otherwise need an event loop.
    m_process.waitForFinished(50);
  }
  return false;
}

// finished tells whether the run had already ended by itself; one that is killed here keeps the
// exit code -1.
RunResult RunningUpdater::stop() {
  RunResult result;
  result.finished = m_process.state() == QProcess::NotRunning;
  if (!result.finished) {
    m_process.kill();
    m_process.waitForFinished(kvtest::waitMs());
  } else {
    result.exitCode = m_process.exitCode();
  }
  result.errors = m_process.readAllStandardError();
  result.boxes = boxesIn(result.errors);
  return result;
}

VersionServer::VersionServer(const QStringList& args) {
  QStringList all{QStringLiteral(KV_TEST_DATA_DIR "/servers/version_server.py"),
                  QStringLiteral("--port"), QString::number(KV_VERSION_SERVER_PORT)};
  all << args;
  // Errors go straight to the test's own output, while standard output stays readable here for the
  // READY line.
  m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_process.start(QStringLiteral("python3"), all);
  if (!m_process.waitForStarted(kvtest::waitMs())) return;
  QDeadlineTimer deadline(kvtest::waitMs());
  while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
    // Lines already buffered are taken first, since waiting for new data would stall when several
    // lines arrived together. Lines before READY are discarded.
    if (m_process.canReadLine() || m_process.waitForReadyRead(100)) {
      if (m_process.readLine().startsWith("READY")) {
        m_ready = true;
        return;
      }
    }
  }
}

VersionServer::~VersionServer() {
  if (m_process.state() != QProcess::NotRunning) {
    // The server first gets 3 seconds to end on request, and is killed after that.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
      m_process.kill();
      m_process.waitForFinished(3000);
    }
  }
}
