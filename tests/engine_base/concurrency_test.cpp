// Two engine calls may run at once on different threads; what they share (the CRC tables,
// the log's settings, level names and sinks) must only ever be read. Under the thread
// sanitizer build this catches any hidden write.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crc.h"
#include "log.h"
#include "log_capture.h"
#include "streams.h"

TEST(EngineConcurrency, CallsOnSeveralThreadsShareOnlyReadOnlyState) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<uint32_t> crcs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &crcs] {
      kvpatch::StreamWriter w;
      uint32_t crc = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (!w.WriteVarint32(static_cast<uint32_t>(i * 1000))) return;
        crc = kvpatch::ComputeCrc32(w.data(), w.size());
        korlog::EngineLogRecord(korlog::ERROR) << "thread " << t << " round " << i;
        (void)korlog::LevelName(i % 6);
      }
      crcs[t] = crc;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(crcs[t], crcs[0]);
  EXPECT_EQ(capture.Messages(korlog::ERROR).size(), size_t{kThreads * kRounds});
}
