// Parse and encode speed of the engine's readers: ParseExecutable + TrimProgramLabels +
// EncodeProgram in MB/s, and the peak of heap memory live during one such call, per input
// byte. It runs on the largest fixture of each kind and on real executables from 1 MB to
// over 100 MB: the Qt libraries this project builds against, and the Debian packages that
// scripts/bench.sh unpacks into the folder named by KV_BENCH_INPUTS (LLVM, clang, libgo for
// i386 and armhf, the armhf C and C++ libraries, the MinGW-w64 runtime DLLs).
//
// Targets, per kind over its files of 1 MB and more: every file at 40 MB/s or more, and
// the time per byte of the largest file within 1.5 times that of the smallest.
//   bench_parse [seconds per file, default 1]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "program_api.h"

namespace {

enum class Root { kFixtures, kSystem, kPackages };

struct Input {
  const char* kind;
  Root root;
  const char* path;
};

constexpr double kTargetMbPerS = 40;
constexpr double kTargetFlatness = 1.5;
constexpr uint64_t kLargeFile = 1000000;  // the targets count files from 1 MB on

const Input kInputs[] = {
    {"PE32", Root::kFixtures, "pe/pe32_libssp.dll"},
    {"PE32", Root::kPackages, "usr/lib/gcc/i686-w64-mingw32/12-win32/libgomp-1.dll"},
    {"PE32", Root::kPackages, "usr/lib/gcc/i686-w64-mingw32/12-win32/libgfortran-5.dll"},
    {"PE32", Root::kPackages, "usr/lib/gcc/i686-w64-mingw32/12-win32/libstdc++-6.dll"},
    {"PE32+", Root::kFixtures, "pe/pe32plus_libssp.dll"},
    {"PE32+", Root::kPackages, "usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgomp-1.dll"},
    {"PE32+", Root::kPackages, "usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgfortran-5.dll"},
    {"PE32+", Root::kPackages, "usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll"},
    {"ELF32 x86", Root::kFixtures, "elf/elf32_x86_libz.so"},
    {"ELF32 x86", Root::kPackages, "usr/lib32/libstdc++.so.6"},
    {"ELF32 x86", Root::kPackages, "usr/lib32/libgo.so.21"},
    {"ELF64 x86-64", Root::kFixtures, "elf/elf64_x64_libz.so"},
    {"ELF64 x86-64", Root::kSystem, "/usr/lib/x86_64-linux-gnu/libQt5Network.so.5"},
    {"ELF64 x86-64", Root::kSystem, "/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5"},
    {"ELF64 x86-64", Root::kPackages, "usr/lib/x86_64-linux-gnu/libclang-cpp.so.15"},
    {"ELF64 x86-64", Root::kPackages, "usr/lib/x86_64-linux-gnu/libLLVM-15.so.1"},
    {"ELF32 ARM", Root::kFixtures, "elf/elf32_arm_libgcc_s.so"},
    {"ELF32 ARM", Root::kPackages, "usr/arm-linux-gnueabihf/lib/libc.so.6"},
    {"ELF32 ARM", Root::kPackages, "usr/arm-linux-gnueabihf/lib/libstdc++.so.6"},
    {"ELF32 ARM", Root::kPackages, "usr/arm-linux-gnueabihf/lib/libgo.so.21"},
    {"Mach-O x86-64", Root::kFixtures, "macho/macho64_exe"},
};

std::string PathOf(const Input& input) {
  switch (input.root) {
    case Root::kFixtures:
      return std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + input.path;
    case Root::kSystem: return input.path;
    case Root::kPackages: {
      const char* root = std::getenv("KV_BENCH_INPUTS");
      return std::string(root != nullptr ? root : "build/bench-inputs/root") + "/" + input.path;
    }
  }
  return input.path;
}

bool ParseAndEncode(const std::vector<uint8_t>& file) {
  using namespace kvpatch;
  DisassembledProgram* program = nullptr;
  if (ParseExecutable(file.data(), file.size(), &program) != STATUS_OK) return false;
  EncodedProgram* encoded = nullptr;
  const bool ok =
      TrimProgramLabels(program) == STATUS_OK && EncodeProgram(program, &encoded) == STATUS_OK;
  FreeEncodedProgram(encoded);
  FreeDisassembledProgram(program);
  return ok;
}

struct Result {
  uint64_t bytes;
  double mb_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // The updater parses a file once, into memory fresh from the system. Repeated rounds
  // would let the C library keep blocks of up to 32 MB for the next round (its mmap
  // threshold grows with the blocks freed), which spares the small files the page
  // clearing that the large ones pay for: a fixed threshold gives every file fresh
  // memory for its large blocks, as in a single parse.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::printf("%-14s %-22s %11s %9s %9s %12s\n", "kind", "file", "bytes", "MB/s", "ns/byte",
              "peak B/byte");
  int status = 0;
  std::map<std::string, std::vector<Result>> large;  // by kind, files of 1 MB and more
  for (const Input& input : kInputs) {
    const std::string path = PathOf(input);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::vector<uint8_t> file;
    {
      std::ifstream in(path, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (file.empty()) {
      std::printf("%-14s %-22s missing %s\n", input.kind, name.c_str(), path.c_str());
      status = 1;
      continue;
    }

    const uint64_t base = allocation_counter::HeldBytes();
    allocation_counter::ResetPeak();
    if (!ParseAndEncode(file)) {
      std::printf("%-14s %-22s parse failed\n", input.kind, name.c_str());
      status = 1;
      continue;
    }
    const double peak_per_byte =
        static_cast<double>(allocation_counter::PeakBytes() - base) / file.size();

    // At least two more rounds, and at least the given time.
    using Clock = std::chrono::steady_clock;
    uint64_t rounds = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      ParseAndEncode(file);
      ++rounds;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds || rounds < 2);
    const double mb_per_s = rounds * file.size() / elapsed / 1e6;
    std::printf("%-14s %-22s %11zu %9.1f %9.2f %12.1f\n", input.kind, name.c_str(), file.size(),
                mb_per_s, 1e3 / mb_per_s, peak_per_byte);
    if (file.size() >= kLargeFile) large[input.kind].push_back({file.size(), mb_per_s});
  }

  std::printf(
      "\ntargets, files of 1 MB and more: >= %.0f MB/s each, ns/byte of the largest "
      "<= %.1f x the smallest's\n",
      kTargetMbPerS, kTargetFlatness);
  for (auto& [kind, results] : large) {
    std::sort(results.begin(), results.end(),
              [](const Result& a, const Result& b) { return a.bytes < b.bytes; });
    double slowest = results.front().mb_per_s;
    for (const Result& r : results) slowest = std::min(slowest, r.mb_per_s);
    const double flatness = results.front().mb_per_s / results.back().mb_per_s;
    const bool met = slowest >= kTargetMbPerS && flatness <= kTargetFlatness;
    std::printf(
        "%-14s %2zu files, %6.1f to %6.1f MB, slowest %6.1f MB/s, largest/smallest "
        "ns/byte %.2f: %s\n",
        kind.c_str(), results.size(), results.front().bytes / 1e6, results.back().bytes / 1e6,
        slowest, flatness, met ? "met" : "MISSED");
  }
  return status;
}
