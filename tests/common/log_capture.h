// A log sink for tests: while one exists, every line the engine logs is kept, so a test
// can check that a failure was reported with the right level and text. Create it before
// the engine call under test starts (the sink registry has no lock); engine calls on
// several threads may log into it at once.
#ifndef KV_TESTS_LOG_CAPTURE_H
#define KV_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "log.h"

class LogCapture : public korlog::LogBase {
 public:
  struct Entry {
    std::string message;
    korlog::LogLevel level;
    std::string line;  // the formatted line, head included
  };

  void WriteLine(const std::string& message, korlog::LogLevel level, const std::string&, uint64_t,
                 const std::string&, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({message, level, line});
  }
  void OnCritical() override {}
  void Notify(int) override {}

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The messages logged at the level, in order.
  std::vector<std::string> Messages(korlog::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_)
      if (e.level == level) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> Errors() const { return Messages(korlog::ERROR); }
  // True when a message at the level contains the text.
  bool Contains(korlog::LogLevel level, const std::string& text) const {
    for (const std::string& m : Messages(level))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

#endif  // KV_TESTS_LOG_CAPTURE_H
