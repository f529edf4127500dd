// The plan compiler on a generated release of 3,000 installed files (1.5 GB, three of them
// 200 MB, 10% with two candidate patches), beside sha512sum over the same bytes and OpenSSL's
// own figure for its SHA-512 (openssl speed -evp sha512), and the compiler's peak memory.
//
//   bench_plan
//
// Every installed file is up to date or has a patch, so the compiler hashes each file once
// (a file with candidates is compared with each, from one reading). sha512sum hashes the same
// files, one after another. The data lies in the build folder (bench_plan_data beside this
// program) and is removed at the end.
//
// Targets: the compiler's MB/s at least twice sha512sum's (it hashes on several pool threads);
// its peak memory above that of an idle run of the same program at most the largest file
// plus 64 MiB. The compilation and the idle run happen in child processes, so the peaks are
// theirs alone.
//
// Then a release of 20,000 small up-to-date files, planned once with 3,000 delete lines of
// installed files (one in a hundred naming a folder the release writes into, which is
// refused) and once without (bench_plan_deletions beside this program, removed at the end).
// Target: the plan with them at most 1.2x the time of the plan without.
//
// Last, a deep release: 20,000 lines of files not installed, each 100 folders deep below a
// folder of its own, and the same at 50 folders, with one delete line kept and one refused (a
// folder the release writes into). Target: the compiler's peak memory above idle at depth 100
// at most 1.5x that at depth 50 (the deletion check keeps the destinations, not every folder
// above each of them).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "peak_memory.h"

namespace {

constexpr int kFiles = 3000;
constexpr int kBigFiles = 3;
constexpr qint64 kBigSize = 200LL * 1000 * 1000;
constexpr qint64 kTotal = 1500LL * 1000 * 1000;
constexpr int kCandidateEvery = 10;  // every tenth file has two candidate patches
constexpr int kRounds = 3;
constexpr int kChunk = 1 << 20;
constexpr int kDeletionCaseFiles = 20000;
constexpr int kDeletionLines = 3000;
constexpr int kRefusedEvery = 100;  // a delete line of a folder the release writes into
constexpr double kDeletionRatioTarget = 1.2;
constexpr int kDeletionRounds = 5;  // the plans are short: more rounds for a steady best
constexpr int kDeepLines = 20000;
constexpr int kDeepShallow = 50;  // folders above each file of the deep case, and twice that
constexpr double kDeepMemoryTarget = 1.5;

struct File {
  QString rel;
  qint64 size = 0;
  bool candidates = false;
};

// Noise from xorshift64*, fast enough not to dominate the generation.
struct Noise {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  void fill(char* data, qint64 size) {
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
      const uint64_t v = next();
      memcpy(data + i, &v, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(next());
  }
};

QString hex(const QByteArray& digest) { return QString::fromLatin1(digest.toHex()); }

// Writes the client tree and the product file; returns the files in the order the compiler
// visits them (the product file's keys are sorted the same way).
bool generate(const QString& root, QList<File>* files) {
  const QString client = root + "/client";
  const QString session = root + "/session";
  if (!QDir().mkpath(client) || !QDir().mkpath(session)) return false;
  Noise noise;
  QList<File> list;
  const qint64 smallTotal = kTotal - kBigFiles * kBigSize;
  const int smallFiles = kFiles - kBigFiles;
  for (int i = 0; i < kFiles; ++i) {
    File f;
    f.rel =
        QString("Resources/d%1/f%2.bin").arg(i % 50, 2, 10, QChar('0')).arg(i, 4, 10, QChar('0'));
    if (i < kBigFiles) {
      f.size = kBigSize;
    } else {
      // Sizes spread from 1 KB to twice the mean, summing to the total.
      const qint64 mean = smallTotal / smallFiles;
      f.size = 1000 + static_cast<qint64>(noise.next() % static_cast<uint64_t>(2 * mean - 2000));
    }
    f.candidates = i >= kBigFiles && i % kCandidateEvery == 0;
    list << f;
  }
  // Scale the small files so that the whole is the total.
  qint64 sum = 0;
  for (const File& f : list) sum += f.size;
  const double scale =
      static_cast<double>(smallTotal) / static_cast<double>(sum - kBigFiles * kBigSize);
  for (int i = kBigFiles; i < list.size(); ++i)
    list[i].size = std::max<qint64>(1, static_cast<qint64>(list[i].size * scale));

  QByteArray buffer(kChunk, Qt::Uninitialized);
  QString ini = "[client]\n";
  for (const File& f : list) {
    const QString path = client + "/" + f.rel;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    for (qint64 left = f.size; left > 0;) {
      const qint64 n = std::min<qint64>(left, kChunk);
      noise.fill(buffer.data(), n);
      hash.addData(buffer.constData(), static_cast<int>(n));
      if (out.write(buffer.constData(), n) != n) return false;
      left -= n;
    }
    const QString digest = hex(hash.result());
    if (!f.candidates) {
      ini += QString("%1=%2::%3\n").arg(f.rel, digest).arg(f.size);
      continue;
    }
    // Packed download and two patches; "_a_" is read first, so it is tried last and matches.
    const QString other = hex(QCryptographicHash::hash(f.rel.toUtf8(), QCryptographicHash::Sha512));
    const QString key = f.rel.left(f.rel.size() - 4);
    ini += QString("%1._lzma2_=%2::100::%2::%3::%4\n").arg(key, other).arg(f.size).arg(f.rel);
    ini +=
        QString("%1_a_patch_=%2::10::%3::%4::%5\n").arg(key, other, digest).arg(f.size).arg(f.rel);
    ini += QString("%1_b_patch_=%2::10::%2::%3::%4\n").arg(key, other).arg(f.size).arg(f.rel);
  }
  QFile product(session + "/kv3_client_macosx.ini");
  if (!product.open(QIODevice::WriteOnly)) return false;
  product.write(ini.toUtf8());
  *files = list;
  return true;
}

// The release of the deletion case: kDeletionCaseFiles small installed files, up to date, and
// kDeletionLines installed files to delete, in one client folder; the product file without
// delete lines in session_none, with them in session_deletions. Returns the number of
// deletions the plan keeps.
int generateDeletions(const QString& root) {
  const QString client = root + "/client";
  Noise noise;
  QString files = "[client]\n";
  char data[64];
  auto put = [&](const QString& rel) {
    const QString path = client + "/" + rel;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    noise.fill(data, sizeof(data));
    return out.open(QIODevice::WriteOnly) && out.write(data, sizeof(data)) == sizeof(data);
  };
  for (int i = 0; i < kDeletionCaseFiles; ++i) {
    const QString rel =
        QString("Resources/d%1/f%2.txt").arg(i % 100, 2, 10, QChar('0')).arg(i, 5, 10, QChar('0'));
    if (!put(rel)) return -1;
    const QByteArray bytes(data, sizeof(data));
    files += QString("%1=%2::%3\n")
                 .arg(rel, hex(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512)))
                 .arg(sizeof(data));
  }
  QString deletions = "[delete]\n";
  int kept = 0;
  for (int i = 0; i < kDeletionLines; ++i) {
    if (i % kRefusedEvery == 0) {
      deletions += QString("Resources/d%1=2\n").arg(i / kRefusedEvery, 2, 10, QChar('0'));
      continue;
    }
    const QString rel = QString("Old/d%1/o%2.txt").arg(i % 30, 2, 10, QChar('0')).arg(i);
    if (!put(rel)) return -1;
    deletions += rel + "=1\n";
    ++kept;
  }
  for (const QString& name : {QString("session_none"), QString("session_deletions")}) {
    QDir().mkpath(root + "/" + name);
    QFile product(root + "/" + name + "/kv3_client_macosx.ini");
    if (!product.open(QIODevice::WriteOnly)) return -1;
    product.write((name == "session_none" ? files : files + deletions).toUtf8());
  }
  return kept;
}

// The release of the deep case at depth folders in session_<depth>: kDeepLines lines of files
// that are not installed, each below a folder of its own, and two delete lines of installed
// paths, one of a folder the release writes into (refused). Returns the number of deletions
// the plan keeps.
int generateDeep(const QString& root, int depth) {
  QString folders;
  for (int level = 1; level < depth; ++level) folders += "d/";
  QString ini = "[client]\n";
  for (int i = 0; i < kDeepLines; ++i) {
    const QString rel = QString("l%1/%2f.txt").arg(i, 5, 10, QChar('0')).arg(folders);
    ini += QString("%1=%2::64\n")
               .arg(rel, hex(QCryptographicHash::hash(rel.toUtf8(), QCryptographicHash::Sha512)));
  }
  const QString refused = "l00000/" + folders.chopped(1);
  ini += QString("[delete]\nOld/o.txt=1\n%1=2\n").arg(refused);
  const QString client = root + "/client";
  if (!QDir().mkpath(client + "/" + refused) || !QDir().mkpath(client + "/Old")) return -1;
  QFile old(client + "/Old/o.txt");
  if (!old.open(QIODevice::WriteOnly) || old.write("old") != 3) return -1;
  const QString session = root + QString("/session_%1").arg(depth);
  QDir().mkpath(session);
  QFile product(session + "/kv3_client_macosx.ini");
  if (!product.open(QIODevice::WriteOnly)) return -1;
  product.write(ini.toUtf8());
  return 1;
}

// The files the compiler reads, in its order, each once.
QStringList hashSequence(const QString& root, const QList<File>& files, qint64* bytes) {
  QStringList sequence;
  *bytes = 0;
  for (const File& f : files) {
    sequence << root + "/client/" + f.rel;
    *bytes += f.size;
  }
  return sequence;
}

// Reads every file once, so that the page cache holds them.
bool warmCache(const QStringList& sequence) {
  QByteArray buffer(kChunk, Qt::Uninitialized);
  for (const QString& path : sequence) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
  }
  return true;
}

// OpenSSL's SHA-512 on one core, in MB/s, from its own benchmark on blocks of 16 KiB; -1 when
// it cannot be run.
double opensslSpeed() {
  QProcess process;
  process.start("openssl", {"speed", "-evp", "sha512", "-seconds", "2"});
  if (!process.waitForFinished(-1) || process.exitCode() != 0) return -1;
  // The last line: "sha512  <16 bytes>k ... <16384 bytes>k", in thousands of bytes a second.
  const QStringList lines =
      QString::fromLatin1(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    const QStringList fields = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    if (fields.size() == 7 && fields[0] == "sha512" && fields[6].endsWith('k'))
      return fields[6].chopped(1).toDouble() * 1000 / 1e6;
  }
  return -1;
}

double sha512sum(const QStringList& sequence) {
  QProcess process;
  process.setStandardOutputFile(QProcess::nullDevice());
  QElapsedTimer timer;
  timer.start();
  process.start("sha512sum", sequence);
  if (!process.waitForFinished(-1) || process.exitCode() != 0) return -1;
  return timer.nsecsElapsed() / 1e9;
}

// In a child: the compilation alone, printing its time, its plan size and its peak.
int childCompile(const QString& root, const QString& session) {
  Configuration config;
  config.m_updateType = 1;
  config.m_tempDir = root + "/" + session;
  config.m_clientDir = root + "/client/";
  auto plan = QSharedPointer<DownloadReplaceLists>::create();
  MakeDownloadReplaceListFunc func(&config, plan);
  QElapsedTimer timer;
  timer.start();
  const bool ok = func.run();
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("%d %.6f %d %d %d %lld\n", ok ? 1 : 0, seconds, plan->replaceList.size(),
              plan->downloadList.size(), plan->deleteList.size(), OwnPeakKib());
  return 0;
}

int childIdle() {
  Configuration config;
  std::printf("1 0 0 0 0 %lld\n", OwnPeakKib());
  return 0;
}

struct ChildResult {
  bool ok = false;
  double seconds = 0;
  int replaced = 0;
  int downloads = 0;
  int deletions = 0;
  qint64 peakKib = 0;
};

ChildResult runChild(const QString& mode, const QString& root, const QString& session = "session") {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {"--child", mode, root, session});
  ChildResult r;
  if (!child.waitForFinished(-1) || child.exitCode() != 0) return r;
  const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
  if (f.size() != 6) return r;
  r.ok = f[0] == "1";
  r.seconds = f[1].toDouble();
  r.replaced = f[2].toInt();
  r.downloads = f[3].toInt();
  r.deletions = f[4].toInt();
  r.peakKib = f[5].toLongLong();
  return r;
}

// The deletion case; false when it failed or missed its target.
bool deletionCase(const QString& root) {
  QDir(root).removeRecursively();
  std::printf("generating %d files and %d to delete in %s\n", kDeletionCaseFiles, kDeletionLines,
              qPrintable(root));
  std::fflush(stdout);
  const int kept = generateDeletions(root);
  // The disk's write-back of the new files would fall into the first rounds.
  ::sync();
  double best[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  bool ok = kept > 0;
  for (int round = 0; ok && round < kDeletionRounds; ++round) {
    for (int with = 0; with < 2 && ok; ++with) {
      const ChildResult r = runChild("compile", root, with ? "session_deletions" : "session_none");
      ok = r.ok && r.replaced == 0 && r.deletions == (with ? kept : 0);
      if (!ok)
        std::printf("compilation failed or gave a wrong plan (%d replaced, %d deletions)\n",
                    r.replaced, r.deletions);
      best[with] = std::min(best[with], r.seconds);
    }
  }
  QDir(root).removeRecursively();
  if (!ok) return false;
  const double ratio = best[1] / best[0];
  std::printf("planned %d up-to-date files, best of %d\n", kDeletionCaseFiles, kDeletionRounds);
  std::printf("  without delete lines %8.2f s\n", best[0]);
  std::printf("  with %d delete lines %7.2f s  (%d kept, %d refused)\n", kDeletionLines, best[1],
              kept, kDeletionLines - kept);
  std::printf("  with / without time    %6.2f x    (target at most %.2f)  %s\n", ratio,
              kDeletionRatioTarget, ratio <= kDeletionRatioTarget ? "ok" : "MISSED");
  return ratio <= kDeletionRatioTarget;
}

// The deep case; false when it failed or missed its target.
bool deepCase(const QString& root) {
  QDir(root).removeRecursively();
  const int depths[2] = {kDeepShallow, 2 * kDeepShallow};
  std::printf("generating %d lines at depth %d and %d in %s\n", kDeepLines, depths[0], depths[1],
              qPrintable(root));
  std::fflush(stdout);
  bool ok = true;
  int kept = 0;
  for (int depth : depths) {
    kept = generateDeep(root, depth);
    ok = ok && kept > 0;
  }
  ChildResult r[2];
  for (int i = 0; i < 2 && ok; ++i) {
    r[i] = runChild("compile", root, QString("session_%1").arg(depths[i]));
    ok = r[i].ok && r[i].downloads == kDeepLines && r[i].deletions == kept;
    if (!ok)
      std::printf("compilation failed or gave a wrong plan (%d downloads, %d deletions)\n",
                  r[i].downloads, r[i].deletions);
  }
  const ChildResult idle = runChild("idle", root);
  QDir(root).removeRecursively();
  if (!ok) return false;
  std::printf("planned %d lines not installed, 2 delete lines (%d kept)\n", kDeepLines, kept);
  double above[2];
  for (int i = 0; i < 2; ++i) {
    above[i] = (r[i].peakKib - idle.peakKib) / 1024.0;
    std::printf("  depth %3d peak above idle %5.1f MiB  (%.2f s)\n", depths[i], above[i],
                r[i].seconds);
  }
  const double ratio = above[1] / above[0];
  std::printf("  depth %d / %d peak      %5.2f x    (target at most %.2f)  %s\n", depths[1],
              depths[0], ratio, kDeepMemoryTarget, ratio <= kDeepMemoryTarget ? "ok" : "MISSED");
  return ratio <= kDeepMemoryTarget;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 5 && args[1] == "--child") {
    // The compiler's debug lines are not part of the measurement.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return args[2] == "compile" ? childCompile(args[3], args[4]) : childIdle();
  }

  const QString root = app.applicationDirPath() + "/bench_plan_data";
  QDir(root).removeRecursively();
  std::printf("generating %d files, %.1f GB, in %s\n", kFiles, kTotal / 1e9, qPrintable(root));
  std::fflush(stdout);
  QList<File> files;
  if (!generate(root, &files)) {
    std::printf("generation failed\n");
    QDir(root).removeRecursively();
    return 1;
  }
  qint64 bytes = 0;
  const QStringList sequence = hashSequence(root, files, &bytes);
  int candidates = 0;
  for (const File& f : files) candidates += f.candidates ? 1 : 0;

  if (!warmCache(sequence)) {
    std::printf("reading the files failed\n");
    QDir(root).removeRecursively();
    return 1;
  }
  double bestCompile = std::numeric_limits<double>::max();
  double bestSum = bestCompile;
  ChildResult compiled;
  int status = 0;
  for (int round = 0; round < kRounds; ++round) {
    compiled = runChild("compile", root);
    if (!compiled.ok || compiled.replaced != candidates || compiled.downloads != candidates) {
      std::printf("compilation failed or gave a wrong plan (%d replaced, %d downloads)\n",
                  compiled.replaced, compiled.downloads);
      status = 1;
      break;
    }
    bestCompile = std::min(bestCompile, compiled.seconds);
    const double s = sha512sum(sequence);
    if (s > 0) bestSum = std::min(bestSum, s);
  }
  const ChildResult idle = runChild("idle", root);
  QDir(root).removeRecursively();
  if (status != 0) return status;
  const double openssl = opensslSpeed();

  const double mb = bytes / 1e6;
  std::printf("hashed %.1f MB per run (%d files, %d with two candidates), best of %d, warm cache\n",
              mb, kFiles, candidates, kRounds);
  std::printf("  plan compiler          %8.1f MB/s  (%.2f s)\n", mb / bestCompile, bestCompile);
  const bool haveSum = bestSum < std::numeric_limits<double>::max();
  if (haveSum)
    std::printf("  sha512sum              %8.1f MB/s  (%.2f s)\n", mb / bestSum, bestSum);
  if (openssl > 0)
    std::printf("  openssl speed -evp sha512 %5.1f MB/s  (one core, 16 KiB blocks)\n", openssl);
  const double ratio = haveSum ? bestCompile / bestSum : 0;
  if (haveSum)
    std::printf("  compiler / sha512sum time %5.2f x    (target at most 0.50)  %s\n", ratio,
                ratio <= 0.5 ? "ok" : "MISSED");
  const double above = (compiled.peakKib - idle.peakKib) / 1024.0;
  const double limit = kBigSize / 1048576.0 + 64;
  std::printf("  peak memory above idle %7.1f MiB  (target at most %.1f MiB)  %s\n", above, limit,
              above <= limit ? "ok" : "MISSED");
  const bool deletions = deletionCase(app.applicationDirPath() + "/bench_plan_deletions");
  const bool deep = deepCase(app.applicationDirPath() + "/bench_plan_deep");
  return haveSum && ratio <= 0.5 && above <= limit && deletions && deep ? 0 : 1;
}
