// For the benchmark build of the program (update_loopprobe): a 10 ms timer on the GUI
// thread that measures how long the event loop went without running, and the process's
// memory. At exit it appends one JSON line to the file that KV_LOOP_PROBE_OUT names:
//   {"pid": 123, "program": "/path/update", "interval_ms": 10, "ticks": 456,
//    "first_tick_ms": <epoch ms>, "last_tick_ms": <epoch ms>,
//    "idle_rss_kib": 41000, "peak_rss_kib": 380000, "max_gap_ms": 37.2,
//    "stalls": [[<epoch ms at the stall's start>, <gap ms>], ...]}
// A gap is the time between two runs of the timer, so it includes the 10 ms interval.
// idle_rss_kib is the resident size at the first run of the timer (the window is shown and
// no session has started), peak_rss_kib the kernel's high-water mark at exit. Gaps of
// 50 ms and more are listed as stalls. The shipped `update` never has the probe.
//
// The probe installs itself when the application object is made. Link this file into the
// program itself; from a static library the linker would drop it, since nothing refers to it.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QVector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace {

const int kIntervalMs = 10;
const qint64 kStallNs = 50 * 1000 * 1000;

struct Stall {
  qint64 startMs;  // since the epoch
  double gapMs;
};

// Filled on the GUI thread only; read once at exit, when the event loop has ended.
struct ProbeData {
  QElapsedTimer clock;
  qint64 lastNs = -1;
  qint64 maxGapNs = 0;
  qint64 ticks = 0;
  qint64 firstTickMs = 0;
  qint64 lastTickMs = 0;
  long long idleRssKib = -1;
  QVector<Stall> stalls;
  QByteArray out;
  QByteArray program;
};

ProbeData* g_probe = nullptr;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long long statusKib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long long value = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::atoll(line + length + 1);
      break;
    }
  }
  std::fclose(status);
  return value;
}

void tick() {
  ProbeData& p = *g_probe;
  const qint64 now = p.clock.nsecsElapsed();
  const qint64 epochMs = QDateTime::currentMSecsSinceEpoch();
  if (p.lastNs < 0) {
    p.idleRssKib = statusKib("VmRSS");
    p.firstTickMs = epochMs;
  } else {
    const qint64 gap = now - p.lastNs;
    if (gap > p.maxGapNs) p.maxGapNs = gap;
    if (gap >= kStallNs) p.stalls.append({epochMs - gap / 1000000, gap / 1e6});
  }
  p.lastNs = now;
  p.lastTickMs = epochMs;
  ++p.ticks;
}

void writeReport() {
  if (!g_probe || g_probe->out.isEmpty()) return;
  const ProbeData& p = *g_probe;
  FILE* out = std::fopen(p.out.constData(), "a");
  if (!out) return;
  QByteArray program = p.program;
  program.replace('\\', "\\\\").replace('"', "\\\"");
  std::fprintf(out,
               "{\"pid\": %d, \"program\": \"%s\", \"interval_ms\": %d, \"ticks\": %lld, "
               "\"first_tick_ms\": %lld, \"last_tick_ms\": %lld, \"idle_rss_kib\": %lld, "
               "\"peak_rss_kib\": %lld, \"max_gap_ms\": %.1f, \"stalls\": [",
               static_cast<int>(getpid()), program.constData(), kIntervalMs,
               static_cast<long long>(p.ticks), static_cast<long long>(p.firstTickMs),
               static_cast<long long>(p.lastTickMs), p.idleRssKib, statusKib("VmHWM"),
               p.maxGapNs / 1e6);
  for (int i = 0; i < p.stalls.size(); ++i) {
    std::fprintf(out, "%s[%lld, %.1f]", i ? ", " : "", static_cast<long long>(p.stalls[i].startMs),
                 p.stalls[i].gapMs);
  }
  std::fprintf(out, "]}\n");
  std::fclose(out);
}

void installLoopProbe() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_probe = new ProbeData;
    g_probe->out = qgetenv("KV_LOOP_PROBE_OUT");
    g_probe->program = QFile::encodeName(QCoreApplication::applicationFilePath());
    g_probe->clock.start();
    // After main has returned, so that the high-water mark covers the shutdown too.
    std::atexit(writeReport);
  });
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(kIntervalMs);
  QObject::connect(timer, &QTimer::timeout, tick);
  timer->start();
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installLoopProbe)
