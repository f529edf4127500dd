// Disassembly + encoding speed and peak memory of the ELF readers, on the largest ELF
// fixture of each kind (the patch applier does exactly this to each old executable).
//   bench_elf [seconds per file, default 1]
// Prints MB/s of input and the peak heap in use during one run, per input byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "disassembler_elf_arm.h"
#include "disassembler_elf_x86.h"
#include "encoded_program.h"

namespace {

// Heap accounting: every allocation carries its size in a 16-byte prefix.
std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};

void* Allocate(size_t n) {
  void* raw = std::malloc(n + 16);
  if (raw == nullptr) return nullptr;
  *static_cast<size_t*>(raw) = n;
  const uint64_t live = g_live.fetch_add(n) + n;
  uint64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + 16;
}

void Release(void* p) {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*static_cast<size_t*>(raw));
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

using namespace kvpatch;

std::unique_ptr<Disassembler> MakeReader(ExecutableKind kind, const std::vector<uint8_t>& f) {
  switch (kind) {
    case EXE_ELF_32_X86:
      return std::make_unique<DisassemblerElf32X86>(f.data(), f.size());
    case ELF_64_X64:
      return std::make_unique<DisassemblerElf64X64>(f.data(), f.size());
    default:
      return std::make_unique<DisassemblerElf32ARM>(f.data(), f.size());
  }
}

// Header check, disassembly, label trimming and encoding: what the applier does.
bool RunOnce(ExecutableKind kind, const std::vector<uint8_t>& file) {
  auto reader = MakeReader(kind, file);
  if (!reader->ReadHeader()) return false;
  DisassembledProgram program(kind);
  if (!reader->DisassembleInto(&program) || !program.TrimLabels()) return false;
  EncodedProgram* encoded = program.Encode();
  const bool ok = encoded != nullptr;
  FreeEncodedProgram(encoded);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const struct {
    const char* file;
    ExecutableKind kind;
  } inputs[] = {
      {"elf32_x86_libz.so", EXE_ELF_32_X86},
      {"elf64_x64_libz.so", ELF_64_X64},
      {"elf32_arm_libgcc_s.so", ELF_32_ARM},
  };
  int status = 0;
  std::printf("%-24s %-15s %10s %8s %12s\n", "file", "kind", "bytes", "MB/s", "peak B/byte");
  for (const auto& input : inputs) {
    std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/elf/" + input.file,
                     std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Peak memory of one run, above what was in use before it.
    const uint64_t base = g_live.load();
    g_peak.store(base);
    if (file.empty() || !RunOnce(input.kind, file)) {
      std::printf("%-24s failed\n", input.file);
      status = 1;
      continue;
    }
    const double peak_per_byte = double(g_peak.load() - base) / double(file.size());

    uint64_t runs = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    do {
      RunOnce(input.kind, file);
      ++runs;
      elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < seconds);
    const double mbps = double(file.size()) * double(runs) / elapsed.count() / 1e6;
    std::printf("%-24s %-15s %10zu %8.1f %12.1f\n", input.file, ExecutableKindName(input.kind),
                file.size(), mbps, peak_per_byte);
  }
  return status;
}
