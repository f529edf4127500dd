// The engine's logging library.
//
// Every message goes through WriteLog: it drops a few known noise messages, formats one
// line with a time stamp and a fixed-width head, hands the line to every registered sink
// and, for a CRITICAL line, ends the process with exit status 1. Without a registered sink
// the formatted line goes nowhere; the updater registers none.
//
// Settings and the sink registry are plain process-wide values without a lock: change
// them only while no engine call runs (at start-up, or in a test before it starts work).
// WriteLog itself may run on several threads at once.
#ifndef KORLOG_LOG_H
#define KORLOG_LOG_H

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace korlog {

// Lower values are more severe. DEBUG ranks above INFO: a threshold of DEBUG shows DEBUG
// lines and hides INFO lines.
enum LogLevel : int {
  CRITICAL = 0,
  ERROR = 1,
  WARNING = 2,
  DEBUG = 3,
  INFO = 4,
  DEVELOP = 5,
};

using CriticalHandler = void (*)(const std::string& message, const std::string& channel,
                                 uint64_t id, const std::string& timestamp,
                                 const std::string& line);

// Formats, filters and dispatches one message. A CRITICAL message never returns: the
// process exits with status 1 after the line was dispatched (also when the threshold hides
// the line), unless the message is one of the dropped noise messages.
void WriteLog(const std::string& message, LogLevel level, const std::string& channel, uint64_t id);

// The level's name ("CRITICAL" to "DEVELOP"). A level outside 0..5 is a programming error
// and raises the library's assertion, which ends the process.
const std::string& LevelName(int level);

// The current time, UTC unless SetLocalTimeStamps(non-zero). Mode 0: the 26-character
// "YYYY-MM-DD HH:MM:SS.ffffff"; mode 2: the ISO basic form; other modes: the ISO extended
// form.
std::string FormatTimestamp(int mode);

// Settings; none of them is changed by the engine.
void SetLogLevel(int threshold);                   // default DEVELOP (5): every line is formatted
void SetLocalTimeStamps(int local);                // default 0: time stamps in UTC
void SetTimestampMode(int mode);                   // default 0
void SetCriticalHandler(CriticalHandler handler);  // called before the process exits

// Hands a formatted line to every sink, in registration order. An empty line goes nowhere.
void DispatchToSinks(const std::string& message, LogLevel level, const std::string& channel,
                     uint64_t id, const std::string& timestamp, const std::string& line);

// A log sink. Constructing one registers it (at the end of the registry); destroying it
// unregisters it. Sinks must outlive every engine call that may log to them, and their
// WriteLine must be safe to call from several threads at once.
class LogBase {
 public:
  LogBase();
  virtual ~LogBase();
  LogBase(const LogBase&) = delete;
  LogBase& operator=(const LogBase&) = delete;

  // Called right after a CRITICAL line was given to this sink, before the process exits.
  virtual void OnCritical() = 0;
  virtual void Notify(int code) = 0;
  virtual void WriteLine(const std::string& message, LogLevel level, const std::string& channel,
                         uint64_t id, const std::string& timestamp, const std::string& line) = 0;
  virtual void NotifyOptional(int code);

  // Broadcasts over the registry, in registration order.
  static void BroadcastCritical();
  static void BroadcastNotify(int code);
  static void BroadcastNotifyOptional(int code);
  static uint64_t SinkCount();

 private:
  friend void DispatchToSinks(const std::string&, LogLevel, const std::string&, uint64_t,
                              const std::string&, const std::string&);
  // The sink's own node of the registry, so registering never allocates and the registry
  // needs no construction or clean-up of its own.
  LogBase* prev_ = nullptr;
  LogBase* next_ = nullptr;
};

// A message under construction. It collects text through << and logs it when destroyed,
// at the end of the statement that made it:
//   korlog::EngineLogRecord(korlog::ERROR) << "Bad stream count " << count;
class EngineLogRecord {
 public:
  explicit EngineLogRecord(LogLevel level, std::string channel = std::string(), uint64_t id = 0)
      : channel_(std::move(channel)), id_(id), level_(level) {}
  ~EngineLogRecord() { WriteLog(text_.str(), level_, channel_, id_); }
  EngineLogRecord(const EngineLogRecord&) = delete;
  EngineLogRecord& operator=(const EngineLogRecord&) = delete;

  template <typename T>
  EngineLogRecord& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::string channel_;
  uint64_t id_;
  std::ostringstream text_;
  LogLevel level_;
};

// Logs "Assertion \"<condition>\" failed at <path>:<line>; <extra>" as CRITICAL, which
// ends the process with exit status 1.
[[noreturn]] void AssertionFailed(const char* condition, const char* path, int line,
                                  const std::string& extra = std::string());

namespace detail {
// The time-stamp text for a given time; FormatTimestamp applies it to the clock.
std::string FormatTimestampAt(int mode, const boost::posix_time::ptime& time);
}  // namespace detail

}  // namespace korlog

// The engine's assertion. Sites whose place is part of the documented failure text give
// the path and line themselves.
#define KORLOG_ASSERT_AT(condition, path, line)                          \
  do {                                                                   \
    if (!(condition)) ::korlog::AssertionFailed(#condition, path, line); \
  } while (false)
#define KORLOG_ASSERT(condition) KORLOG_ASSERT_AT(condition, __FILE__, __LINE__)

#endif  // KORLOG_LOG_H
