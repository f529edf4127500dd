// The download task and the gzip unpack at the sizes of a real release: one 256 MiB file
// fetched from tests/servers/download_server.py on 127.0.0.1 by DownloadTaskSpecification,
// against curl fetching the same file from the same server; and the same bytes unpacked from
// gzip by FileUnpackFunc_Zip, against gzip -dc. Each measurement runs in a child process so
// that its peak memory is its own; an idle child with the same set-up gives the baseline.
//
//   bench_downloads
//
// Targets: the download at least 0.9 times as fast as curl and the unpack at least as fast
// as 0.9 times gzip -dc; the peak memory of each above the idle child's by at most 16 MiB (a
// download or an unpack is never held in memory as a whole). The data lies in the build
// folder (bench_downloads_data beside this program) and is removed at the end.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "configuration.h"
#include "curlnetworkaccessmanager.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_zip.h"
#include "peak_memory.h"

namespace {

// This is a whole number of the 1 MiB blocks that generate() writes, 256 of them. generate() stops
// after the block that reaches kSize, so a size that is no multiple would give a file longer than
// the kSize handed to the download task.
constexpr qint64 kSize = 256LL * 1024 * 1024;
// One number stands in the served folder, the URL, the ini file, the configuration options and the
// task, and these have to agree for the file to be found.
constexpr int kVersion = 100;
constexpr int kRounds = 3;
constexpr qint64 kPeakAllowanceKib = 16 * 1024;

// Half noise, half text: as a release's files, partly compressible.
bool generate(const QString& path) {
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  QByteArray block(1 << 20, Qt::Uninitialized);
  // The seed is fixed, so each run measures the same bytes. It must not be zero, because the
  // shifts and xors below would then give zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (qint64 written = 0, n = 0; written < kSize; written += block.size(), ++n) {
    // Even blocks are noise and odd ones text, so the 256 blocks split into 128 of each.
    if (n % 2 == 0) {
      // The block starts uninitialized; 1 << 20 is a multiple of 8, so these steps fill it to the
      // last byte.
      for (int i = 0; i + 8 <= block.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t v = state * 0x2545F4914F6CDD1Dull;
        std::memcpy(block.data() + i, &v, 8);
      }
    } else {
      // The phrase has 20 characters, so i % 20 runs from 0 to 19 and never picks the terminating
      // zero.
      for (int i = 0; i < block.size(); ++i) block[i] = "release notes, line "[i % 20];
    }
    if (out.write(block) != block.size()) return false;
  }
  return true;
}

bool gzipFile(const QString& source, const QString& target) {
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return false;
  gzFile out = gzopen(target.toUtf8().constData(), "wb6");
  if (!out) return false;
  QByteArray block(1 << 20, Qt::Uninitialized);
  qint64 n;
  while ((n = in.read(block.data(), block.size())) > 0) {
    if (gzwrite(out, block.constData(), static_cast<unsigned>(n)) != n) {
      gzclose(out);
      return false;
    }
  }
  // gzclose() writes out the last compressed data and the gzip trailer, so its result decides
  // whether the file is complete.
  return gzclose(out) == Z_OK;
}

// Reads through the device in pieces, not as one array. A file that can't be opened gives an empty
// array, which never equals a real 64-byte digest, so a missing output fails the comparison in
// main().
QByteArray sha512(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  QCryptographicHash hash(QCryptographicHash::Sha512);
  hash.addData(&f);
  return hash.result();
}

// The channel base of the download area, as the tests set it.
bool useChannel(const QString& configDir, int port, Configuration* config) {
  qputenv("KV3_CONFIG_DIR", QFile::encodeName(configDir));
  QFile ini(configDir + "/update.ini");
  if (!ini.open(QIODevice::WriteOnly)) return false;
  ini.write(QString("[Channel]\nalpha=http://127.0.0.1:%1/\nalphaRevno=%2\n")
                .arg(port)
                .arg(kVersion)
                .toUtf8());
  // Closing flushes the buffered text; until then a reader of the file could find it empty.
  ini.close();
  return config->parseCommandLineOptions({"update", "client", QString::number(kVersion)});
}

// In a child: one download (or, with an empty target, nothing), printing seconds and peak.
int childDownload(const QString& configDir, int port, const QString& target) {
  Configuration config;
  if (!useChannel(configDir, port, &config)) return 1;
  CurlNetworkAccessManager manager;
  // Keeps the requests to the local server from going through a proxy set for the machine.
  manager.setProxy(QNetworkProxy::NoProxy);
  // The idle child leaves only after the configuration and the manager exist, so their memory is
  // part of the baseline and the difference is the task's own.
  if (target.isEmpty()) {
    std::printf("1 0 %lld\n", OwnPeakKib());
    return 0;
  }
  DownloadTaskSpecification task(&manager, "client/big.bin", kVersion, target, kSize, 0.8, nullptr);
  // Stays false unless finished arrives; canceled just ends the event loop.
  bool ok = false;
  QObject::connect(&task, &TaskSpecification::finished, [&] {
    ok = true;
    QCoreApplication::quit();
  });
  QObject::connect(&task, &TaskSpecification::canceled, [&] { QCoreApplication::quit(); });
  QElapsedTimer timer;
  timer.start();
  task.execute();
  // Runs the event loop until one of the two handlers above quits it, so the time covers execute()
  // and all that follows it.
  QCoreApplication::exec();
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("%d %.6f %lld\n", ok ? 1 : 0, seconds, OwnPeakKib());
  // A failed download also exits with 0: the failure travels in the first printed field, and a
  // non-zero code means that the set-up failed.
  return 0;
}

// In a child: one unpack, or none with an empty target, printed in the same three fields as
// childDownload().
int childUnzip(const QString& source, const QString& target) {
  if (target.isEmpty()) {
    std::printf("1 0 %lld\n", OwnPeakKib());
    return 0;
  }
  FileUnpackFunc_Zip func(source, target);
  QElapsedTimer timer;
  timer.start();
  // The order of the arguments is the reverse of the constructor's: target first, then source. The
  // call returns its result directly, so no event loop is needed.
  const bool ok = func.unzipFile(target, source);
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("%d %.6f %lld\n", ok ? 1 : 0, seconds, OwnPeakKib());
  return 0;
}

// The defaults describe a failed child; runChild() returns them untouched when it can't read a
// result.
struct ChildResult {
  bool ok = false;
  double seconds = 0;
  qint64 peakKib = 0;
};

// Starts this same program again with --child in front and waits without a time limit. Errors go
// straight to the terminal, so standard output holds just the result line.
ChildResult runChild(const QStringList& args) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + args);
  ChildResult r;
  if (!child.waitForFinished(-1) || child.exitCode() != 0) return r;
  // A line "1 0.500000 30720" becomes ok, half a second and 30720 KiB. Any other number of fields
  // counts as a failure.
  const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
  if (f.size() != 3) return r;
  r.ok = f[0] == "1";
  r.seconds = f[1].toDouble();
  r.peakKib = f[2].toLongLong();
  return r;
}

// Returns wall time including the start of the process, or -1 if it can't start, crashes or exits
// with an error. With an output path, standard output goes to that file, which gzip -dc needs.
double timedProcess(const QString& program, const QStringList& args, const QString& output = {}) {
  QProcess process;
  if (!output.isEmpty()) process.setStandardOutputFile(output);
  QElapsedTimer timer;
  timer.start();
  process.start(program, args);
  if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    return -1;
  return timer.nsecsElapsed() / 1e9;
}

// MB here means 10^6 bytes: 268.4 MB in 0.5 s gives about 537. Zero or negative times give 0.
double mbps(double seconds) { return seconds > 0 ? kSize / 1e6 / seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The child branch must come before the data folder is touched, since a child that went on would
  // delete the files its parent is using.
  if (args.size() >= 3 && args[1] == "--child") {
    // The tasks' debug lines are not part of the measurement.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // The six are the program, --child, the mode, the config folder, the port and the target. An
    // empty target still counts as an argument.
    if (args[2] == "download" && args.size() == 6)
      return childDownload(args[3], args[4].toInt(), args[5]);
    if (args[2] == "unzip" && args.size() == 5) return childUnzip(args[3], args[4]);
    return 2;
  }

  const QString root = app.applicationDirPath() + "/bench_downloads_data";
  // Clears what an interrupted run may have left.
  QDir(root).removeRecursively();
  const QString served = root + "/area/" + QString::number(kVersion) + "/client";
  const QString original = served + "/big.bin";
  const QString configDir = root + "/config";
  // The order matters: the folders must exist before the file is generated, and the file before it
  // is packed.
  if (!QDir().mkpath(served) || !QDir().mkpath(configDir) || !generate(original) ||
      !gzipFile(original, root + "/big.bin.gz")) {
    std::printf("generation failed\n");
    QDir(root).removeRecursively();
    return 1;
  }
  const QByteArray expected = sha512(original);

  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start("python3", {KV_TEST_DATA_DIR "/servers/download_server.py", "--root", root + "/area",
                           "--exit-with-stdin"});
  int port = 0;
  if (server.waitForStarted(10000)) {
    while (port == 0 && server.waitForReadyRead(10000)) {
      const QByteArray line = server.readLine().trimmed();
      // "READY " has six characters, so "READY 41234" gives 41234. The port stays 0 if ten seconds
      // pass without output.
      if (line.startsWith("READY ")) port = line.mid(6).toInt();
    }
  }
  if (port == 0) {
    std::printf("the download server did not start\n");
    QDir(root).removeRecursively();
    return 1;
  }
  const QString url = QString("http://127.0.0.1:%1/%2/client/big.bin").arg(port).arg(kVersion);
  const QString portText = QString::number(port);

  bool ok = true;
  // Starting from the largest double lets the first round's time replace it.
  double bestTask = std::numeric_limits<double>::max(), bestCurl = bestTask;
  double bestUnzip = bestTask, bestGzip = bestTask;
  qint64 downloadPeak = 0, unzipPeak = 0;
  for (int round = 0; round < kRounds; ++round) {
    const QString fetched = root + "/fetched.bin";
    const ChildResult download = runChild({"download", configDir, portText, fetched});
    // Once false, ok stays false, but the remaining rounds still run because each child is started
    // before this test.
    ok = ok && download.ok && sha512(fetched) == expected;
    bestTask = std::min(bestTask, download.seconds);
    // Times keep the best round, while memory keeps the worst, so one round with a high peak is
    // enough to miss the target.
    downloadPeak = std::max(downloadPeak, download.peakKib);
    // Removed before curl runs, so that a file left by the task can't pass for curl's output.
    QFile::remove(fetched);
    // With -f, curl exits with an error on an HTTP error status instead of saving the error page.
    const double curl = timedProcess("curl", {"-s", "-f", "-o", fetched, url});
    ok = ok && curl > 0 && sha512(fetched) == expected;
    bestCurl = std::min(bestCurl, curl);
    QFile::remove(fetched);

    const QString unpacked = root + "/unpacked.bin";
    const ChildResult unzip = runChild({"unzip", root + "/big.bin.gz", unpacked});
    ok = ok && unzip.ok && sha512(unpacked) == expected;
    bestUnzip = std::min(bestUnzip, unzip.seconds);
    unzipPeak = std::max(unzipPeak, unzip.peakKib);
    QFile::remove(unpacked);
    const double gzip = timedProcess("gzip", {"-dc", root + "/big.bin.gz"}, unpacked);
    ok = ok && gzip > 0 && sha512(unpacked) == expected;
    bestGzip = std::min(bestGzip, gzip);
    QFile::remove(unpacked);
  }
  const ChildResult idleDownload = runChild({"download", configDir, portText, ""});
  const ChildResult idleUnzip = runChild({"unzip", root + "/big.bin.gz", ""});
  server.terminate();
  server.waitForFinished(3000);
  QDir(root).removeRecursively();
  // Must come before the figures are worked out: failed runs leave times of 0 or -1 and peaks of
  // 0, which would give meaningless ratios and differences.
  if (!ok || !idleDownload.ok || !idleUnzip.ok) {
    std::printf("a run failed or gave other bytes\n");
    return 1;
  }

  const qint64 downloadExtra = downloadPeak - idleDownload.peakKib;
  const qint64 unzipExtra = unzipPeak - idleUnzip.peakKib;
  std::printf("download of %lld MiB (best of %d): task %.0f MB/s, curl %.0f MB/s (%.2fx)\n",
              static_cast<long long>(kSize >> 20), kRounds, mbps(bestTask), mbps(bestCurl),
              mbps(bestTask) / mbps(bestCurl));
  std::printf("  peak memory above the idle child: %lld KiB (allowance %lld KiB)\n",
              static_cast<long long>(downloadExtra), static_cast<long long>(kPeakAllowanceKib));
  std::printf("gzip unpack of %lld MiB: task %.0f MB/s, gzip -dc %.0f MB/s (%.2fx)\n",
              static_cast<long long>(kSize >> 20), mbps(bestUnzip), mbps(bestGzip),
              mbps(bestUnzip) / mbps(bestGzip));
  std::printf("  peak memory above the idle child: %lld KiB (allowance %lld KiB)\n",
              static_cast<long long>(unzipExtra), static_cast<long long>(kPeakAllowanceKib));
  // Speeds are compared, not times: if curl reaches 1000 MB/s, the task needs 900. A missed target
  // exits with 1, as a failed run does.
  const bool met = mbps(bestTask) >= 0.9 * mbps(bestCurl) &&
                   mbps(bestUnzip) >= 0.9 * mbps(bestGzip) && downloadExtra <= kPeakAllowanceKib &&
                   unzipExtra <= kPeakAllowanceKib;
  std::printf("targets %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
