// A log sink for tests: keeps every engine log line's message and level while it lives.
#ifndef TESTS_ENGINE_PROGRAM_LOG_CAPTURE_H_
#define TESTS_ENGINE_PROGRAM_LOG_CAPTURE_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"

namespace kvpatch {
namespace testing_support {

class LogCapture : public korlog::LogBase {
 public:
  struct Line {
    std::string message;
    korlog::LogLevel level;
  };

  void OnCritical() override {}
  void Notify(int) override {}
  void WriteLine(const std::string& message, korlog::LogLevel level, const std::string&,
                 uint64_t, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({message, level});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The messages logged at the given level, in order.
  std::vector<std::string> At(korlog::LogLevel level) const {
    std::vector<std::string> out;
    for (const Line& line : lines())
      if (line.level == level) out.push_back(line.message);
    return out;
  }
  std::vector<std::string> Errors() const { return At(korlog::ERROR); }
  bool Has(const std::string& message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.message == message; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace testing_support
}  // namespace kvpatch

#endif  // TESTS_ENGINE_PROGRAM_LOG_CAPTURE_H_
