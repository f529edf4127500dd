#include "log.h"

#include <cstdlib>
#include <locale>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

namespace korlog {

namespace {

// Settings. Written only by their setters, which run while no engine call does, so the
// engine's threads only ever read them.
int g_threshold = DEVELOP;
int g_localTimeStamps = 0;
int g_timestampMode = 0;
CriticalHandler g_criticalHandler = nullptr;

// The sink registry: an intrusive list through the sinks' own links. Constant-initialised,
// so a sink constructed during static initialisation finds it ready, and nothing needs
// freeing at exit.
struct SinkRegistry {
  LogBase* first = nullptr;
  LogBase* last = nullptr;
  uint64_t count = 0;
};
SinkRegistry g_sinks;

// Messages of another program's database layer that share this log and carry no
// information; they are dropped before anything else happens, even at CRITICAL.
const char kNoiseChannel[] = "DatabaseQuery";
const char kNoiseMessage[] = "sqlite3_prepare failed no such column: string_id";
const char kNoiseFragment[] = "db_exec() select * from instance_properties where string_id = '";

bool IsNoise(const std::string& message, const std::string& channel) {
  return channel == kNoiseChannel &&
         (message == kNoiseMessage || message.find(kNoiseFragment) != std::string::npos);
}

// The character class facet caches each character's narrow form on first use, a write
// that two threads formatting their first lines at once would race on. Filling the cache
// once, before the first format, leaves only reads to every later line.
void PrepareFormatting() {
  static const bool prepared = [] {
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    for (int c = 0; c < 256; ++c) (void)facet.narrow(static_cast<char>(c), 0);
    return true;
  }();
  (void)prepared;
}

}  // namespace

void SetLogLevel(int threshold) { g_threshold = threshold; }
void SetLocalTimeStamps(int local) { g_localTimeStamps = local; }
void SetTimestampMode(int mode) { g_timestampMode = mode; }
void SetCriticalHandler(CriticalHandler handler) { g_criticalHandler = handler; }

const std::string& LevelName(int lvl) {
  // Built once, under the language's thread-safe guard for local statics.
  static const std::string logLevelTable[] = {"CRITICAL", "ERROR", "WARNING",
                                              "DEBUG",    "INFO",  "DEVELOP"};
  KORLOG_ASSERT_AT(lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable),
                   "../../deps/korlog/src/lib/log", 211);
  return logLevelTable[lvl];
}

namespace detail {

std::string FormatTimestampAt(int mode, const boost::posix_time::ptime& time) {
  PrepareFormatting();
  if (mode == 2) return boost::posix_time::to_iso_string(time);
  if (mode != 0) return boost::posix_time::to_iso_extended_string(time);

  // YYYYMMDDTHHMMSS[.ffffff] -> YYYY-MM-DD HH:MM:SS.ffffff
  std::string text = boost::posix_time::to_iso_string(time);
  if (text.size() < 15 || text[8] != 'T') return text;  // not-a-date-time and the like
  text[8] = ' ';
  text.insert(13, 1, ':');
  text.insert(11, 1, ':');
  text.insert(6, 1, '-');
  text.insert(4, 1, '-');
  // A whole second has no fraction; the point keeps the field recognisable, and the
  // zero fill of the 26-column field makes up the rest.
  if (text.size() < 20) text += '.';
  return (boost::format("%026s") % text).str();
}

}  // namespace detail

std::string FormatTimestamp(int mode) {
  const boost::posix_time::ptime now = g_localTimeStamps
                                           ? boost::posix_time::microsec_clock::local_time()
                                           : boost::posix_time::microsec_clock::universal_time();
  return detail::FormatTimestampAt(mode, now);
}

void DispatchToSinks(const std::string& message, LogLevel level, const std::string& channel,
                     uint64_t id, const std::string& timestamp, const std::string& line) {
  if (line.empty()) return;
  for (LogBase* sink = g_sinks.first; sink != nullptr; sink = sink->next_) {
    sink->WriteLine(message, level, channel, id, timestamp, line);
    if (level == CRITICAL) sink->OnCritical();
  }
}

void WriteLog(const std::string& message, LogLevel level, const std::string& channel, uint64_t id) {
  if (IsNoise(message, channel)) return;

  if (static_cast<int>(level) <= g_threshold) {
    PrepareFormatting();
    const std::string idText = id == 0 ? std::string() : std::to_string(id);
    const std::string timestamp = FormatTimestamp(g_timestampMode);
    const std::string head =
        (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % LevelName(level) % channel % idText)
            .str();
    // Continuation lines start under the first character of the message.
    std::string body = message;
    boost::algorithm::replace_all(body, "\n", "\n" + std::string(head.size(), ' '));
    const std::string line = head + body;
    DispatchToSinks(message, level, channel, id, timestamp, line);
    if (level == CRITICAL && g_criticalHandler != nullptr)
      g_criticalHandler(message, channel, id, timestamp, line);
  }

  if (level == CRITICAL) std::exit(1);
}

void AssertionFailed(const char* condition, const char* path, int line, const std::string& extra) {
  WriteLog(std::string("Assertion \"") + condition + "\" failed at " + path + ":" +
               std::to_string(line) + "; " + extra,
           CRITICAL, std::string(), 0);
  std::exit(1);  // not reached: a CRITICAL line ends the process
}

LogBase::LogBase() {
  prev_ = g_sinks.last;
  if (g_sinks.last != nullptr)
    g_sinks.last->next_ = this;
  else
    g_sinks.first = this;
  g_sinks.last = this;
  ++g_sinks.count;
}

LogBase::~LogBase() {
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    g_sinks.first = next_;
  if (next_ != nullptr)
    next_->prev_ = prev_;
  else
    g_sinks.last = prev_;
  --g_sinks.count;
}

void LogBase::NotifyOptional(int) {}

void LogBase::BroadcastCritical() {
  for (LogBase* sink = g_sinks.first; sink != nullptr; sink = sink->next_) sink->OnCritical();
}

void LogBase::BroadcastNotify(int code) {
  for (LogBase* sink = g_sinks.first; sink != nullptr; sink = sink->next_) sink->Notify(code);
}

void LogBase::BroadcastNotifyOptional(int code) {
  for (LogBase* sink = g_sinks.first; sink != nullptr; sink = sink->next_)
    sink->NotifyOptional(code);
}

uint64_t LogBase::SinkCount() { return g_sinks.count; }

}  // namespace korlog
