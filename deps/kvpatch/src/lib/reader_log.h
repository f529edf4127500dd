// The log lines of the readers and programs. These report their failures as values and
// must not throw, also when memory has run out: a line that cannot be made then is
// dropped.
#ifndef KVPATCH_READER_LOG_H_
#define KVPATCH_READER_LOG_H_

#include <cstdint>
#include <string>

#include "log.h"

namespace kvpatch {

// One engine log line: text, then tail.
inline void LogReaderLine(korlog::LogLevel level, const char* text,
                          const char* tail = "") noexcept {
  try {
    korlog::WriteLog(std::string(text) + tail, level, "", 0);
  } catch (...) {
  }
}

// One engine log line: text, then the number in decimal.
inline void LogReaderLine(korlog::LogLevel level, const char* text, uint64_t number) noexcept {
  try {
    korlog::WriteLog(text + std::to_string(number), level, "", 0);
  } catch (...) {
  }
}

}  // namespace kvpatch

#endif  // KVPATCH_READER_LOG_H_
