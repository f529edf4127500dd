// UnpackLzmaFile of a large directive-1 packed file against liblzma's own one-call raw
// decode of the same payload, and the unpacker's peak memory.
//
//   bench_unpack [size in MiB, default 64]
//
// Targets: the unpack takes at most 10% longer than the raw decode plus the CRC of the
// output and its single write; its peak memory stays within the output size, plus the
// codec's dictionary (at most the smaller of the dictionary and the output size), plus
// the mapped packed file, plus a small constant. The peak is measured in a child process
// that does nothing but the unpack, less the same child's peak when it does nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <lzma.h>

#include "crc.h"
#include "file_access.h"
#include "lzma_file.h"
#include "peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDictionary = 16u << 20;  // more than the default preset, to show the cap
constexpr int kRounds = 3;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Half text-like runs with small edits, half noise: about 2:1 under LZMA2, like an
// application's mixed resources.
std::vector<uint8_t> MakeContent(size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(12345);
  const char* words[] = {"update ", "client ", "korvane ", "resource ", "0x0040 ", "\n", "= "};
  size_t i = 0;
  while (i < size) {
    const size_t run = 256 + rng() % 4096;
    const bool noise = rng() % 2 == 0;
    for (size_t k = 0; k < run && i < size;) {
      if (noise) {
        data[i++] = static_cast<uint8_t>(rng());
        ++k;
      } else {
        const char* w = words[rng() % 7];
        for (; *w && i < size; ++w, ++k) data[i++] = static_cast<uint8_t>(*w);
      }
    }
  }
  return data;
}

void PutVarint(std::vector<uint8_t>* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

bool MakeFilter(lzma_options_lzma* options, uint8_t* property) {
  if (lzma_lzma_preset(options, 1)) return false;
  options->dict_size = kDictionary;
  lzma_filter filter = {LZMA_FILTER_LZMA2, options};
  return lzma_properties_encode(&filter, property) == LZMA_OK;
}

// The payload is made with liblzma directly at a fast preset: the engine's own encoder
// works at level 9, which would take minutes for the sizes measured here.
bool MakeContainer(const std::vector<uint8_t>& content, std::vector<uint8_t>* container,
                   size_t* payload_offset) {
  lzma_options_lzma options;
  uint8_t property = 0;
  if (!MakeFilter(&options, &property)) return false;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  PutVarint(container, kvpatch::LZMA_FILE_MAGIC);
  PutVarint(container, kvpatch::ComputeCrc32(content.data(), content.size()));
  PutVarint(container, kvpatch::DIRECTIVE_PLAIN);
  container->push_back(property);
  PutVarint(container, static_cast<uint32_t>(content.size()));
  *payload_offset = container->size();
  const size_t bound = lzma_stream_buffer_bound(content.size());
  container->resize(*payload_offset + bound);
  size_t out_pos = *payload_offset;
  if (lzma_raw_buffer_encode(filters, nullptr, content.data(), content.size(), container->data(),
                             &out_pos, container->size()) != LZMA_OK)
    return false;
  container->resize(out_pos);
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The peak resident size of this process so far, in bytes (0 when it cannot be read).
uint64_t OwnPeak() {
  const long long kib = OwnPeakKib();
  return kib > 0 ? static_cast<uint64_t>(kib) * 1024 : 0;
}

// Runs this program again as "--child <mode> <packed> <output>" and returns the child's
// peak resident size in bytes, or 0 on failure.
uint64_t ChildPeak(const char* self, const char* mode, const std::string& packed,
                   const std::string& output) {
  const std::string command =
      std::string("'") + self + "' --child " + mode + " '" + packed + "' '" + output + "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return 0;
  unsigned long long peak = 0;
  const bool read = std::fscanf(child, "%llu", &peak) == 1;
  return pclose(child) == 0 && read ? peak : 0;
}

int Child(const char* mode, const char* packed, const char* output) {
  // "idle" is the baseline: a process that loaded the same program and did nothing.
  if (std::strcmp(mode, "unpack") == 0 && !kvpatch::UnpackLzmaFile(packed, output)) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(OwnPeak()));
  return 0;
}

double Mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);

  const size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) << 20;
  const std::vector<uint8_t> content = MakeContent(size);
  std::vector<uint8_t> container;
  size_t payload = 0;
  if (!MakeContainer(content, &container, &payload)) {
    std::fprintf(stderr, "could not make the packed file\n");
    return 1;
  }
  char folder[] = "/tmp/kv_bench_unpack_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string packed = std::string(folder) + "/packed._lzma2_";
  const std::string output = std::string(folder) + "/output";
  const std::string scratch = std::string(folder) + "/scratch";
  if (!WriteFile(packed, container)) return 1;

  double unpack = 1e9, raw = 1e9, crc = 1e9, write = 1e9;
  bool ok = true;
  kvpatch::MappedFile mapped;
  if (!mapped.Open(packed.c_str(), 0, kvpatch::ACCESS_NORMAL)) return 1;
  std::vector<uint8_t> decoded(size);
  for (int round = 0; round < kRounds && ok; ++round) {
    auto t0 = Clock::now();
    ok = kvpatch::UnpackLzmaFile(packed.c_str(), output.c_str());
    auto t1 = Clock::now();
    unpack = std::min(unpack, Seconds(t0, t1));

    // liblzma alone, from the same mapped bytes into a buffer of the output's size.
    lzma_options_lzma options;
    uint8_t property = 0;
    MakeFilter(&options, &property);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t in_pos = 0, out_pos = 0;
    t0 = Clock::now();
    const lzma_ret ret =
        lzma_raw_buffer_decode(filters, nullptr, mapped.data() + payload, &in_pos,
                               mapped.length() - payload, decoded.data(), &out_pos, decoded.size());
    t1 = Clock::now();
    ok = ok && ret == LZMA_OK && out_pos == size;
    raw = std::min(raw, Seconds(t0, t1));

    t0 = Clock::now();
    volatile uint32_t sum = kvpatch::ComputeCrc32(decoded.data(), decoded.size());
    (void)sum;
    t1 = Clock::now();
    crc = std::min(crc, Seconds(t0, t1));

    t0 = Clock::now();
    ok = ok && kvpatch::WriteWholeFile(scratch.c_str(), decoded.data(), decoded.size());
    t1 = Clock::now();
    write = std::min(write, Seconds(t0, t1));
  }
  mapped.Close();
  ok = ok && std::memcmp(decoded.data(), content.data(), size) == 0;

  const uint64_t idle = ChildPeak(argv[0], "idle", packed, output);
  const uint64_t busy = ChildPeak(argv[0], "unpack", packed, output);
  std::vector<uint8_t>().swap(decoded);
  const uint64_t used = busy > idle ? busy - idle : 0;
  const uint64_t dictionary = std::min<uint64_t>(kDictionary, size);
  const uint64_t allowed = size + dictionary + container.size() + (4u << 20);

  const double budget = 1.10 * raw + crc + write;
  std::printf("bench_unpack: %.0f MiB output, %.1f MiB packed (dictionary %.0f MiB)\n", Mib(size),
              Mib(container.size()), Mib(kDictionary));
  std::printf("  UnpackLzmaFile        %8.1f ms  (%.0f MiB/s)\n", unpack * 1e3, Mib(size) / unpack);
  std::printf("  liblzma raw decode    %8.1f ms\n", raw * 1e3);
  std::printf("  CRC of the output     %8.1f ms\n", crc * 1e3);
  std::printf("  single write          %8.1f ms\n", write * 1e3);
  std::printf(
      "  time: unpack / (raw + CRC + write) = %.3f; target: unpack <= 1.10 raw + CRC + write"
      " = %.1f ms: %s\n",
      unpack / (raw + crc + write), budget * 1e3, unpack <= budget ? "met" : "MISSED");
  std::printf(
      "  peak memory: %.1f MiB above an idle process (%.1f MiB peak, %.1f idle);"
      " bound output + dictionary + packed + 4 MiB = %.1f MiB: %s\n",
      Mib(used), Mib(busy), Mib(idle), Mib(allowed),
      busy != 0 && used <= allowed ? "met" : "MISSED");

  std::remove(packed.c_str());
  std::remove(output.c_str());
  std::remove(scratch.c_str());
  rmdir(folder);
  if (!ok || busy == 0) {
    std::fprintf(stderr, "bench_unpack: a run failed\n");
    return 1;
  }
  return 0;
}
