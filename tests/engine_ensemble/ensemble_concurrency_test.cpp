// The updater patches and unpacks on pool threads, so two ensemble applications and an
// unpacking can run at once. They must share nothing that is written: under the thread
// sanitizer build any such write is a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ensemble.h"
#include "ensemble_builder.h"
#include "log_capture.h"
#include "lzma_file.h"
#include "temp_folder.h"

namespace {

using namespace kvpatch;
using namespace ensemble_test;

// A packed file that rebuilds the executable from its encoded program and a byte diff.
Bytes PackedWithProgram(const Bytes& file) {
  // The stored form is assembled again here because the diff must start from the exact bytes that
  // assembling it gives; the set then carries both. An empty result means failure, which the
  // caller checks.
  const Bytes stored = StoredProgram(file.data(), file.size());
  Bytes assembled;
  if (stored.empty() || !AssembleStored(stored, &assembled)) return Bytes();
  const Bytes body = FlatSet({stored, Diff(assembled, file)});
  return Concat({Varints({LZMA_FILE_MAGIC, Crc(file), DIRECTIVE_DIS_AND_DIFF}), Lzma2Item(body)});
}

// Works on its own copy and keeps the size. The result depends on the input alone, so the test can
// call it again for the expected output.
Bytes Edited(Bytes bytes) {
  // Complementing a byte is sure to change it: offsets 300, 801, 1302 and so on. An input of 300
  // bytes or fewer comes back unchanged.
  for (size_t i = 300; i < bytes.size(); i += 501) bytes[i] = static_cast<uint8_t>(~bytes[i]);
  return bytes;
}

TEST(EnsembleConcurrency, TwoApplicationsAndAnUnpackingAtOnce) {
  LogCapture capture;  // before any thread starts: the sink list has no lock
  const Bytes x86 = Fixture("elf/elf32_x86_libz.so");
  const Bytes arm = Fixture("elf/elf32_arm_libatomic.so");
  const Bytes arm_new = Fixture("elf/elf32_arm_libgcc_s.so");
  const Bytes macho = Fixture("macho/macho64_exe");
  const uint32_t x86_size = static_cast<uint32_t>(x86.size());

  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  EnsembleParts first;
  // Both elements name the whole file, so together they cover twice its size.
  ASSERT_TRUE(Make(x86, Edited(x86), {{EXE_ELF_32_X86, 0, x86_size}, {EXE_ELF_32_X86, 0, x86_size}},
                   &first));
  EnsembleParts second;
  ASSERT_TRUE(
      Make(arm, arm_new, {{ELF_32_ARM, 0, static_cast<uint32_t>(arm.size()), &arm_new}}, &second));
  const Bytes packed = PackedWithProgram(macho);
  ASSERT_FALSE(packed.empty());
  ASSERT_TRUE(dir.Write("old1", x86) && dir.Write("patch1", first.Serialize()));
  ASSERT_TRUE(dir.Write("old2", arm) && dir.Write("patch2", second.Serialize()));
  ASSERT_TRUE(dir.Write("packed", packed));

  constexpr int kRounds = 3;
  // Must equal the number of threads started below: a higher count would leave them spinning
  // forever, a lower one would let some go early.
  std::atomic<int> waiting{3};
  auto start_together = [&waiting] {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
  };
  // Thread t writes only slots t * 3 to t * 3 + 2, so the two threads need no lock.
  std::vector<EngineStatus> statuses(2 * kRounds, STATUS_FAILED);
  // vector<bool> packs its elements into shared words, so only one thread may write it.
  std::vector<bool> unpacked(kRounds, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is copied because the loop changes it; what is captured by reference outlives the threads,
    // which are joined below.
    threads.emplace_back([&, t] {
      start_together();
      const std::string n = std::to_string(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        statuses[t * kRounds + round] =
            ApplyEnsembleFiles(dir.Path("old" + n).c_str(), dir.Path("patch" + n).c_str(),
                               dir.Path("new" + n + "." + std::to_string(round)).c_str());
      }
    });
  }
  threads.emplace_back([&] {
    start_together();
    for (int round = 0; round < kRounds; ++round)
      unpacked[round] = UnpackLzmaFile(dir.Path("packed").c_str(),
                                       dir.Path("unpacked." + std::to_string(round)).c_str());
  });
  // The results are read only after the joins, which order every thread's writes before the
  // checks.
  for (std::thread& thread : threads) thread.join();

  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    EXPECT_EQ(statuses[round], STATUS_OK);
    EXPECT_EQ(statuses[kRounds + round], STATUS_OK);
    EXPECT_TRUE(unpacked[round]);
    EXPECT_EQ(ReadFileBytes(dir.Path("new1." + r)), Edited(x86));
    EXPECT_EQ(ReadFileBytes(dir.Path("new2." + r)), arm_new);
    EXPECT_EQ(ReadFileBytes(dir.Path("unpacked." + r)), macho);
  }
  EXPECT_TRUE(capture.Errors().empty());
}

}  // namespace
