// Engine throughput on real binaries of this machine, each figure beside a reference on the
// same data:
//   - DecodeLzma2Item against liblzma's own raw buffer decoder of the same bytes;
//   - ApplyByteDiff of a copy-heavy 100 MB diff, in MB/s;
//   - BuildSuffixArray against libdivsufsort (when built with it) from 5 to 50 MB.
// Each figure is the best of a few runs. Run through scripts/bench.sh; arguments (lzma2,
// apply, suffix) pick parts.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytediff.h"
#include "lzmaioout.h"
#include "suffix_array.h"
#if KV_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

using namespace kvpatch;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Decimal, to match the MB/s figures: 32 * kMB is 32,000,000 bytes.
constexpr size_t kMB = 1000 * 1000;

// Regular files of the system's program and library folders, in name order, until the
// total reaches the size; the last one is cut.
Bytes RealBinaries(size_t size) {
  std::vector<fs::path> files;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib", "/usr/libexec"}) {
    std::error_code ec;
    // The error codes keep the walk from throwing: a folder that is missing or can't be read is
    // passed over. Subfolders are not entered.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // is_regular_file() follows links, so the separate symlink test is what keeps a library from
      // being taken again under each of its link names.
      if (it->is_regular_file(sec) && !it->is_symlink(sec) && it->file_size(sec) > 4096)
        files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes repeated runs on an unchanged machine use the
  // same bytes.
  std::sort(files.begin(), files.end());
  Bytes all;
  all.reserve(size);
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    char magic[4] = {};
    // Files that are not ELF, or too short for the magic, are skipped. The literal is in two parts
    // because E is a hex digit and would otherwise be read as part of the \x7f escape.
    if (!in.read(magic, 4) || std::memcmp(magic,
                                          "\x7f"
                                          "ELF",
                                          4) != 0)
      continue;
    in.seekg(0);
    // Takes no more than what is still missing: with 31 MB gathered of 32, a 5 MB file gives its
    // first 1 MB.
    const size_t want = std::min<size_t>(size - all.size(), static_cast<size_t>(fs::file_size(f)));
    const size_t at = all.size();
    all.resize(at + want);
    in.read(reinterpret_cast<char*>(all.data() + at), static_cast<std::streamsize>(want));
    // Drops the tail that could not be read, so no zero filling from resize() stays in the data.
    all.resize(at + static_cast<size_t>(in.gcount()));
    if (all.size() >= size) break;
  }
  // May be shorter than asked if the folders hold too little, so callers can't rely on the size.
  return all;
}

// The best time of each of two bodies run in turn, so that a busy machine slows both alike.
void BestSecondsInTurn(int runs, const std::function<void()>& first,
                       const std::function<void()>& second, double* firstBest, double* secondBest) {
  *firstBest = *secondBest = 1e30;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      const auto t0 = std::chrono::steady_clock::now();
      (which == 0 ? first : second)();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double* best = which == 0 ? firstBest : secondBest;
      *best = std::min(*best, s);
    }
  }
}

// Keeps the minimum, since other load on the machine can only add to a run's time.
double BestSeconds(int runs, const std::function<void()>& body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Ends the whole program, so a benchmark with a wrong result prints no figure for it. The
// attribute tells the compiler that code after a call is not reached.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench_engine: %s\n", what);
  std::exit(1);
}

// An item made with liblzma directly at a quick preset: decoding speed is what is measured,
// and level 9 would take minutes to make the input.
Bytes MakeItem(const Bytes& data, uint8_t* property) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 3);
  // The filter holds a pointer to options, which must therefore live as long as filters is used.
  // The LZMA_VLI_UNKNOWN entry ends the chain.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // For LZMA2 the encoded properties are a single byte, so one uint8_t is room enough.
  if (lzma_properties_encode(&filters[0], property) != LZMA_OK) Fail("properties");
  // Half as much again plus 4096 leaves room for data that doesn't compress: 32,000,000 bytes get
  // a buffer of 48,004,096.
  Bytes raw(lzma_raw_encoder_memusage(filters) > 0 ? data.size() + data.size() / 2 + 4096 : 0);
  size_t rawSize = 0;
  // rawSize is the write position: it goes in as 0 and comes out as the packed length, and just
  // that many bytes enter the item.
  if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), raw.data(), &rawSize,
                             raw.size()) != LZMA_OK)
    Fail("encode");
  StreamWriter item;
  if (!item.Write(property, 1) || !item.WriteVarint32(static_cast<uint32_t>(data.size())) ||
      !item.Write(raw.data(), rawSize))
    Fail("item");
  return Bytes(item.data(), item.data() + item.size());
}

void BenchLzma2() {
  const Bytes data = RealBinaries(32 * kMB);
  uint8_t property = 0;
  const Bytes item = MakeItem(data, &property);
  // A varint carries 7 bits a byte, so four bytes serve sizes from 2^21 to 2^28 - 1, and
  // 32,000,000 lies between. Another data size may need another header length, or liblzma would
  // start at the wrong byte.
  const size_t header = 1 + 4;  // property byte and a 4-byte size for 32 MB
  double ours, theirs;
  BestSecondsInTurn(
      5,
      [&] {
        // Reader and writer are made anew in each run, because decoding moves the reader on and
        // fills the writer.
        StreamReader reader(item.data(), item.size());
        StreamWriter out;
        if (!DecodeLzma2Item(&reader, &out) || out.size() != data.size()) Fail("DecodeLzma2Item");
      },
      [&] {
        lzma_options_lzma options;
        // Raw data carries no header that liblzma could read its settings from, so the preset must
        // match the one in MakeItem().
        lzma_lzma_preset(&options, 3);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        // A plain new[] leaves the bytes unset; a vector would add the time of zeroing them to
        // liblzma's figure.
        std::unique_ptr<uint8_t[]> out(new uint8_t[data.size()]);
        size_t inPos = header, outPos = 0;
        const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, item.data(), &inPos,
                                                  item.size(), out.get(), &outPos, data.size());
        if (r != LZMA_OK || outPos != data.size()) Fail("lzma_raw_buffer_decode");
      },
      &ours, &theirs);
  std::printf("LZMA2 item decode, %.1f MB of binaries packed to %.1f MB:\n", data.size() / 1e6,
              item.size() / 1e6);
  std::printf("  DecodeLzma2Item         %8.1f MB/s  (%.3f s)\n", data.size() / 1e6 / ours, ours);
  std::printf("  liblzma raw decode      %8.1f MB/s  (%.3f s)\n", data.size() / 1e6 / theirs,
              theirs);
  // A ratio of times, so 1.10 means ten percent slower than liblzma.
  std::printf("  ratio                   %8.3f  (target: at most 1.10)\n", ours / theirs);
}

// A diff as a rebuilt executable gives: long copy runs whose diff bytes are mostly zero
// with a changed address now and then, and a few literal bytes between runs.
void BenchApply() {
  const size_t size = 100 * kMB;
  Bytes oldData = RealBinaries(size);
  while (oldData.size() < size)
    oldData.insert(oldData.end(), oldData.begin(),
                   oldData.begin() + std::min(oldData.size(), size - oldData.size()));
  StreamWriter control, diff, extra;
  // A copy and its literals make 65,536 bytes. 100,000,000 bytes take 1525 such rounds and a last
  // one of 57,600, which is all copy with no literals.
  const int32_t run = 64 * 1024 - 16, literal = 16;
  uint64_t produced = 0, oldPos = 0;
  while (produced < size) {
    const int32_t copy = static_cast<int32_t>(std::min<uint64_t>(run, size - produced));
    const int32_t lit = static_cast<int32_t>(std::min<uint64_t>(literal, size - produced - copy));
    Bytes d(copy, 0);
    // Diff bytes are added to the old ones, so 0 keeps a byte. A full run gets 66 changed bytes,
    // at 64, 1061 and so on up to 64,869.
    for (int32_t i = 64; i < copy; i += 997) d[i] = 4;
    // The step moves the old position after the copy. It normally skips as many bytes as the
    // literals, keeping old and new in pace; when another full round would pass the end of the old
    // data, it goes back to the start. With 100,000,000 old bytes this happens in the 1525th
    // round.
    const int32_t step = oldPos + copy + lit + run + lit <= oldData.size()
                             ? lit
                             : -static_cast<int32_t>(oldPos + copy);
    if (!control.WriteVarint32Signed(copy) || !control.WriteVarint32Signed(lit) ||
        !control.WriteVarint32Signed(step) || !diff.Write(d.data(), d.size()))
      Fail("diff");
    for (int32_t i = 0; i < lit; ++i) {
      const uint8_t b = static_cast<uint8_t>(i * 37);
      if (!extra.Write(&b, 1)) Fail("diff");
    }
    produced += copy + lit;
    // After a step back, copy + step equals minus oldPos, and the unsigned sum wraps to exactly 0.
    oldPos += copy + step;
  }
  StreamWriter patch;
  const uint8_t method = BYTEDIFF_RAW;
  // The layout is the method byte, the new size, the lengths of the three streams, then the
  // streams in that same order. The || chain runs from left to right, so it fixes the order of
  // writing.
  if (!patch.Write(&method, 1) || !patch.WriteVarint32(static_cast<uint32_t>(size)) ||
      !patch.WriteVarint32(static_cast<uint32_t>(control.size())) ||
      !patch.WriteVarint32(static_cast<uint32_t>(diff.size())) ||
      !patch.WriteVarint32(static_cast<uint32_t>(extra.size())) || !patch.Append(&control) ||
      !patch.Append(&diff) || !patch.Append(&extra))
    Fail("diff");
  const double seconds = BestSeconds(5, [&] {
    StreamReader oldReader(oldData.data(), oldData.size());
    StreamReader patchReader(patch.data(), patch.size());
    StreamWriter out;
    if (!ApplyByteDiff(oldReader, &patchReader, &out, false) || out.size() != size)
      Fail("ApplyByteDiff");
  });
  const double copySeconds = BestSeconds(5, [&] {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    std::memcpy(out.get(), oldData.data(), size);
    // Gives the copy a use; without a read of the result the optimiser could drop the memcpy and
    // time nothing.
    if (out[size / 2] != oldData[size / 2]) Fail("memcpy");
  });
  std::printf("ApplyByteDiff, copy-heavy diff of %.0f MB (%.1f MB of diff):\n", size / 1e6,
              patch.size() / 1e6);
  std::printf("  ApplyByteDiff           %8.1f MB/s  (%.3f s; target: at least 1000 MB/s)\n",
              size / 1e6 / seconds, seconds);
  std::printf("  memcpy into a new block %8.1f MB/s  (for scale)\n", size / 1e6 / copySeconds);
}

void BenchSuffixArray() {
  // Read once at the largest size; each smaller measurement sorts a prefix of it.
  const Bytes all = RealBinaries(50 * kMB);
  std::printf("BuildSuffixArray on real binaries:\n");
#if KV_HAVE_DIVSUFSORT
  std::printf("  %6s %12s %12s %12s %8s\n", "MB", "ours s", "ours ns/B", "divsufsort s", "ratio");
#else
  std::printf("  (libdivsufsort not found at build time: no comparison)\n  %6s %12s %12s\n", "MB",
              "ours s", "ours ns/B");
#endif
  for (size_t mb : {5, 10, 20, 50}) {
    // With too few binaries n is cut to what there is, and the table shows n rather than the size
    // asked for.
    const int32_t n = static_cast<int32_t>(std::min(all.size(), mb * kMB));
    std::unique_ptr<int32_t[]> sa(new int32_t[n]);
    auto sortOurs = [&] {
      if (BuildSuffixArray(all.data(), sa.get(), n) != 0) Fail("BuildSuffixArray");
    };
#if KV_HAVE_DIVSUFSORT
    std::unique_ptr<int32_t[]> ref(new int32_t[n]);
    double ours, theirs;
    BestSecondsInTurn(
        2, sortOurs,
        [&] {
          if (divsufsort(all.data(), ref.get(), n) != 0) Fail("divsufsort");
        },
        &ours, &theirs);
    // No two suffixes of a text are equal, so there is one correct order and the two arrays must
    // match entry by entry.
    if (std::memcmp(sa.get(), ref.get(), sizeof(int32_t) * n) != 0) Fail("suffix arrays differ");
    // Nanoseconds per byte show the growth: 2.5 s for 50 MB is 50 ns/B, and a sort in linear time
    // keeps that figure about level.
    std::printf("  %6.1f %12.3f %12.1f %12.3f %8.2f\n", n / 1e6, ours, ours * 1e9 / n, theirs,
                ours / theirs);
#else
    const double ours = BestSeconds(2, sortOurs);
    std::printf("  %6.1f %12.3f %12.1f\n", n / 1e6, ours, ours * 1e9 / n);
#endif
  }
  std::printf("  (targets: ratio at most 2, ns/B about flat from 5 to 50 MB)\n");
}

}  // namespace

// With arguments, only the parts named: lzma2, apply, suffix.
int main(int argc, char** argv) {
  // Without arguments every part is wanted; otherwise a name must match exactly, and one that
  // matches no part selects nothing.
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], part) == 0) return true;
    return false;
  };
  if (wanted("lzma2")) BenchLzma2();
  if (wanted("apply")) BenchApply();
  if (wanted("suffix")) BenchSuffixArray();
  return 0;
}
