// Parse and encode speed of the engine's readers: for the largest fixture of each kind,
// ParseExecutable + TrimProgramLabels + EncodeProgram in MB/s, and the peak of heap memory
// live during one such call, per input byte.
//   bench_parse [seconds per fixture, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "encoded_program.h"
#include "program_api.h"

namespace {

// Heap accounting: every allocation carries its size in a header in front of it.
constexpr size_t kHeader = alignof(std::max_align_t);
size_t g_live = 0;
size_t g_peak = 0;

void* Allocate(size_t n) {
  void* raw = std::malloc(n + kHeader);
  if (raw == nullptr) return nullptr;
  *static_cast<size_t*>(raw) = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return static_cast<char*>(raw) + kHeader;
}

void Free(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_live -= *static_cast<size_t*>(raw);
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace {

struct Input {
  const char* label;
  const char* path;  // below tests/fixtures/executables
};

// The largest fixture of each kind.
const Input kInputs[] = {
    {"PE32", "pe/pe32_libssp.dll"},
    {"PE32+", "pe/pe32plus_libssp.dll"},
    {"ELF32 x86", "elf/elf32_x86_libz.so"},
    {"ELF64 x86-64", "elf/elf64_x64_libz.so"},
    {"ELF32 ARM", "elf/elf32_arm_libgcc_s.so"},
    {"Mach-O x86-64", "macho/macho64_exe"},
};

bool ParseAndEncode(const std::vector<uint8_t>& file) {
  using namespace kvpatch;
  DisassembledProgram* program = nullptr;
  if (ParseExecutable(file.data(), file.size(), &program) != STATUS_OK) return false;
  EncodedProgram* encoded = nullptr;
  const bool ok = TrimProgramLabels(program) == STATUS_OK &&
                  EncodeProgram(program, &encoded) == STATUS_OK;
  FreeEncodedProgram(encoded);
  FreeDisassembledProgram(program);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("%-14s %10s %10s %12s\n", "kind", "bytes", "MB/s", "peak B/byte");
  int status = 0;
  for (const Input& input : kInputs) {
    const std::string path = std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + input.path;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (file.empty()) {
      std::printf("%-14s missing %s\n", input.label, path.c_str());
      status = 1;
      continue;
    }

    const size_t base = g_live;
    g_peak = g_live;
    if (!ParseAndEncode(file)) {
      std::printf("%-14s parse failed\n", input.label);
      status = 1;
      continue;
    }
    const double peak_per_byte = static_cast<double>(g_peak - base) / file.size();

    using Clock = std::chrono::steady_clock;
    uint64_t rounds = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      ParseAndEncode(file);
      ++rounds;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    const double mb_per_s = rounds * file.size() / elapsed / 1e6;
    std::printf("%-14s %10zu %10.1f %12.1f\n", input.label, file.size(), mb_per_s, peak_per_byte);
  }
  return status;
}
