// How long a test waits for something to happen before it gives up. Tests wait on events
// (a signal, a log line, a file, a process's end), never for a fixed time; the bound only
// turns a hang into a failure with a message. It lies well past the slowest run seen (the
// Asan build on a machine with twice as many busy processes as CPUs), since a wait that ends
// early costs nothing and one that gives up early fails a good run.
//
// KV_TEST_TIME_FACTOR (a positive number, default 1) scales the bound for a slower machine
// or build. CTest hands every test the factor that the build was configured with, which
// also scales the tests' CTest time-outs (tests/CMakeLists.txt reads kWaitBoundSeconds from
// this file, so the two never drift apart).
#ifndef KV_TESTS_WAIT_BOUND_H
#define KV_TESTS_WAIT_BOUND_H

#include <cstdio>
#include <cstdlib>

namespace kvtest {

constexpr int kWaitBoundSeconds = 120;

// The factor from KV_TEST_TIME_FACTOR; 1 when it is unset, and 1 with a warning when it is
// no positive number.
inline double timeFactor() {
  static const double factor = [] {
    const char* text = std::getenv("KV_TEST_TIME_FACTOR");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value > 1000) {
      std::fprintf(stderr, "KV_TEST_TIME_FACTOR=\"%s\" is no factor, 1 is used\n", text);
      return 1.0;
    }
    return value;
  }();
  return factor;
}

// The bound of one wait, in milliseconds.
inline int waitMs() { return static_cast<int>(kWaitBoundSeconds * 1000 * timeFactor()); }

}  // namespace kvtest

#endif  // KV_TESTS_WAIT_BOUND_H
