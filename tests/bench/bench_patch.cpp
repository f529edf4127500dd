// Patch sizes and apply times of the ensemble patch writer beside xdelta3 and zstd, on
// pairs of two versions of real libraries; and the packed size of each fixture with and
// without its executables encoded.
//
//   bench_patch [runs per apply, default 7]
//
// Pairs: the library pairs of the tests (tests/fixtures), and those listed in
// $KV_BENCH_DATA/patch_pairs.txt ("<name> <old path> <new path>" per line), which
// scripts/bench.sh fetches (libcrypto.so.3 and libssl.so.3 of the two newest libssl3).
//
// For each pair, side by side: our patch with elements and without (CreateEnsemblePatch
// in the two forms), `xdelta3 -e -9` and `zstd --patch-from --ultra -22`; every apply runs
// as a process of its own (kvpatch_tool apply, xdelta3 -d, zstd -d --patch-from), the
// median of the runs is shown, and each result is checked against the new file.
//
// Targets: our kept patch no larger than xdelta3's on every pair, and at most 0.6 times
// zstd's over all pairs; the element-free apply within 3 times zstd's, shown with its
// parts (LZMA2 decode, byte diff, CRCs) measured in this process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bytediff.h"
#include "crc.h"
#include "ensemble.h"
#include "ensemble_create.h"
#include "file_access.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "lzmaioout.h"
#include "streams.h"

namespace {

using namespace kvpatch;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The earlier point goes first. Swapped arguments would give a negative time, which the tables
// print as a failure.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A file that cannot be opened gives an empty vector, the same as a file of zero bytes.
// MeasurePair depends on this to notice a missing library.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Reads the whole file to count its bytes, so a missing file gives 0, the value that Result takes
// for a patch that was not made.
uint64_t FileSize(const std::string& path) { return ReadFile(path).size(); }

// Runs the program with its output thrown away; true when it exits with 0.
bool RunProcess(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  // The child leaves this block only through execvp or _exit, so it can never return and carry on
  // with the benchmark as a second copy. Unlike exit, _exit does not flush the stdio buffers
  // copied from the parent.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The pointers refer to the strings in args, which stay alive in the child's own copy of
    // memory until execvp replaces it. The cast is there because execvp takes non-const pointers,
    // though it does not change the text.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer. It also searches PATH, so bare
    // names such as "zstd" work; when it fails, the child ends with 127, which the parent sees as
    // a failed run.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A program killed by a signal has no exit code, so WIFEXITED must hold before the code is
  // looked at; such a run counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "command -v" is built into the shell and so has to go through sh. The name is pasted into the
// command line unquoted and must be a single plain word.
bool HaveProgram(const char* name) {
  return RunProcess({"sh", "-c", std::string("command -v ") + name});
}

// The median wall time of the runs of the command; negative when one failed.
double MedianRun(const std::vector<std::string>& args, int runs) {
  // Each time covers fork, exec, the program's work and the wait for its end. The first failed run
  // discards the times gathered so far.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!RunProcess(args)) return -1;
    times.push_back(Seconds(start, Clock::now()));
  }
  std::sort(times.begin(), times.end());
  // With 7 runs this is index 3, the fourth fastest; with an even number it is the upper of the
  // two middle times, so 4 runs give index 2. There must be at least one run, which main ensures.
  return times[times.size() / 2];
}

struct Pair {
  std::string name, old_path, new_path;
};

// The defaults also stand for a tool that is not installed or could not make its patch: Size then
// prints "-" and Ms prints "fail".
struct Result {
  uint64_t size = 0;      // 0: not made
  double apply = -1;      // seconds; negative: failed
  bool rebuilds = false;  // the apply gave the new file
};

struct Row {
  Pair pair;
  uint64_t old_size = 0, new_size = 0;
  uint32_t elements = 0;
  Result with, without, xdelta, zstd;
  uint64_t kept = 0;
  double make_seconds = 0;
  // Parts of the element-free apply, in this process.
  double crc = -1, decode = -1, diff = -1, copy = -1, total = -1;
};

const char* kWork = "/tmp";

// The process id keeps two benchmarks running at once from overwriting each other's files. Within
// one process the same name gives the same path, so all the tools write their result to one "out"
// file.
std::string WorkPath(const std::string& name) {
  return std::string(kWork) + "/kv_bench_patch_" + std::to_string(::getpid()) + "_" + name;
}

Result Measure(const std::vector<std::string>& apply, const std::string& patch,
               const std::string& out, const Bytes& expected, int runs) {
  Result r;
  r.size = FileSize(patch);
  r.apply = MedianRun(apply, runs);
  // The time is tested first because after a failed run the output file may still hold the correct
  // result of an earlier tool. Only what the last run left there is compared.
  r.rebuilds = r.apply >= 0 && ReadFile(out) == expected;
  return r;
}

// The element-free apply in its parts, as ApplyEnsembleStreams runs them.
void Breakdown(const Bytes& old_file, const Bytes& patch, const Bytes& new_file, Row* row) {
  const int rounds = 5;
  // Each part keeps its own smallest time, perhaps from different rounds, so the parts need not
  // add up to the total. The large start values give way to the first measured round.
  double crc = 1e9, decode = 1e9, diff = 1e9, copy = 1e9, total = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    StreamReader reader(patch.data(), patch.size());
    uint32_t field = 0;
    // These five numbers stand before the packed body. Their values are not used here, but they
    // must be read to bring the reader to the start of the LZMA2 data.
    for (int k = 0; k < 5; ++k)
      if (!reader.ReadVarint32(&field)) return;
    StreamWriter body;
    if (!DecodeLzma2Item(&reader, &body)) return;
    auto t1 = Clock::now();
    StreamReaderSet set;
    // Splitting the body into its streams falls between t1 and t2, so its time is counted with the
    // copy of the old file.
    if (!set.Parse(body.data(), body.size())) return;
    StreamWriter reformed;
    // Without elements there is nothing to re-encode, so the base of the byte diff is the old file
    // as it stands. This is why MeasurePair calls Breakdown only for the element-free form.
    if (!reformed.Write(old_file.data(), old_file.size())) return;
    auto t2 = Clock::now();
    StreamReader old_data;
    old_data.Init(reformed);
    StreamWriter output;
    if (!ApplyByteDiff(old_data, set.stream(ENSEMBLE_STREAM_OUTPUT_DIFF), &output, false)) return;
    auto t3 = Clock::now();
    const uint32_t a = ComputeCrc32(old_file.data(), old_file.size());
    const uint32_t b = ComputeCrc32(output.data(), output.size());
    auto t4 = Clock::now();
    // Equal CRCs for a pair whose files differ mean that the output matches the old file rather
    // than the new one, and the breakdown is given up. The check comes after t4, so it costs no
    // measured time.
    if (a == b && old_file != new_file) return;
    decode = std::min(decode, Seconds(t0, t1));
    copy = std::min(copy, Seconds(t1, t2));
    diff = std::min(diff, Seconds(t2, t3));
    crc = std::min(crc, Seconds(t3, t4));

    // The whole apply starts again from the packed patch with a fresh reader and output, since the
    // ones above have already been used up.
    auto s0 = Clock::now();
    StreamReader whole(patch.data(), patch.size());
    StreamWriter out;
    if (ApplyEnsembleStreams(old_file.data(), old_file.size(), &whole, &out) != STATUS_OK) return;
    total = std::min(total, Seconds(s0, Clock::now()));
  }
  // The row is filled only after every round has succeeded. Any earlier return leaves all five
  // fields at -1, and the table shows "fail" in each.
  row->crc = crc;
  row->decode = decode;
  row->diff = diff;
  row->copy = copy;
  row->total = total;
}

// Returns false, and main drops the pair, when a library cannot be read or our own patch cannot be
// made. A failure of xdelta3 or zstd only leaves that tool's result at its defaults.
bool MeasurePair(const Pair& pair, int runs, bool have_xdelta, bool have_zstd, Row* row) {
  row->pair = pair;
  const Bytes old_file = ReadFile(pair.old_path), new_file = ReadFile(pair.new_path);
  if (old_file.empty() || new_file.empty()) {
    std::printf("  %s: missing %s or %s\n", pair.name.c_str(), pair.old_path.c_str(),
                pair.new_path.c_str());
    return false;
  }
  row->old_size = old_file.size();
  row->new_size = new_file.size();
  const std::string out = WorkPath("out");

  // Our two forms, and the one the writer keeps.
  const auto start = Clock::now();
  StreamWriter kept;
  EnsemblePatchSummary summary;
  if (!CreateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(), new_file.size(),
                           &kept, ENSEMBLE_SMALLER, &summary))
    return false;
  row->make_seconds = Seconds(start, Clock::now());
  // Only the size and the making time of the kept patch are recorded. The loop below makes both
  // forms again, untimed, and those are the ones applied and checked.
  row->kept = kept.size();
  for (EnsemblePatchForm form : {ENSEMBLE_WITH_ELEMENTS, ENSEMBLE_WITHOUT_ELEMENTS}) {
    StreamWriter patch;
    EnsemblePatchSummary made;
    if (!CreateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(), new_file.size(),
                             &patch, form, &made))
      return false;
    const std::string path = WorkPath(form == ENSEMBLE_WITH_ELEMENTS ? "with" : "without");
    WriteFile(path, Bytes(patch.data(), patch.data() + patch.size()));
    Result r =
        Measure({KV_TOOL_PATH, "apply", pair.old_path, path, out}, path, out, new_file, runs);
    if (form == ENSEMBLE_WITH_ELEMENTS) {
      row->elements = made.elements;
      row->with = r;
    } else {
      row->without = r;
      Breakdown(old_file, Bytes(patch.data(), patch.data() + patch.size()), new_file, row);
    }
  }

  // In xdelta3, -s names the old file as the source. The -f is needed because the output file
  // already exists from our own applies, and xdelta3 would otherwise refuse to overwrite it.
  if (have_xdelta) {
    const std::string patch = WorkPath("xdelta");
    if (RunProcess({"xdelta3", "-e", "-9", "-f", "-s", pair.old_path, pair.new_path, patch}))
      row->xdelta = Measure({"xdelta3", "-d", "-f", "-s", pair.old_path, patch, out}, patch, out,
                            new_file, runs);
    std::remove(patch.c_str());
  }
  // zstd accepts levels above 19 only with --ultra. The old file must be given again when
  // decoding, because the patch refers to its contents.
  if (have_zstd) {
    const std::string patch = WorkPath("zstd");
    if (RunProcess({"zstd", "-q", "-f", "--ultra", "-22", "--patch-from=" + pair.old_path,
                    pair.new_path, "-o", patch}))
      row->zstd =
          Measure({"zstd", "-q", "-f", "-d", "--patch-from=" + pair.old_path, patch, "-o", out},
                  patch, out, new_file, runs);
    std::remove(patch.c_str());
  }
  std::remove(out.c_str());
  std::remove(WorkPath("with").c_str());
  std::remove(WorkPath("without").c_str());
  return true;
}

std::string Ms(double seconds) {
  if (seconds < 0) return "fail";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds * 1000);
  return text;
}

// A patch of 51234 bytes prints as "51234", or as "51234!" when its apply failed or gave other
// bytes than the new file.
std::string Size(const Result& r) {
  if (r.size == 0) return "-";
  return std::to_string(r.size) + (r.rebuilds ? "" : "!");
}

std::vector<Pair> Pairs() {
  const std::string fixtures = std::string(KV_TEST_DATA_DIR) + "/fixtures/";
  std::vector<Pair> pairs = {
      {"libz x86-64", fixtures + "executables/elf/elf64_x64_libz.so",
       fixtures + "pairs/libz_x64_deb12u1.so"},
      {"libz i386", fixtures + "pairs/libz_i386_dfsg-1.so",
       fixtures + "executables/elf/elf32_x86_libz.so"},
      {"libexpat x86-64", fixtures + "pairs/libexpat_x64_deb12u2.so.1",
       fixtures + "pairs/libexpat_x64_deb12u5.so.1"},
  };
  if (const char* data = std::getenv("KV_BENCH_DATA")) {
    std::ifstream list(std::string(data) + "/patch_pairs.txt");
    std::string line;
    while (std::getline(list, line)) {
      std::istringstream fields(line);
      Pair p;
      // Fields are split at white space, so neither names nor paths may contain any. A line with
      // fewer than three fields, such as a blank one, is skipped, and anything after the third is
      // ignored.
      if (fields >> p.name >> p.old_path >> p.new_path) pairs.push_back(p);
    }
  }
  return pairs;
}

void PackedSizes() {
  const char* fixtures[] = {
      "pe/pe32_libssp.dll",        "pe/pe32plus_libssp.dll",     "macho/macho64_dylib",
      "macho/macho64_exe",         "elf/elf32_x86_libatomic.so", "elf/elf32_x86_libz.so",
      "elf/elf64_x64_true",        "elf/elf64_x64_libz.so",      "elf/elf32_arm_libatomic.so",
      "elf/elf32_arm_libgcc_s.so",
  };
  std::printf("\npacked size of each fixture (PackLzmaBuffer), bytes\n");
  std::printf("  %-28s %9s %12s %9s %7s\n", "fixture", "size", "preprocessed", "plain", "ratio");
  for (const char* name : fixtures) {
    const Bytes file = ReadFile(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + name);
    StreamWriter pre, plain;
    if (!PackLzmaBuffer(file.data(), file.size(), &pre, true) ||
        !PackLzmaBuffer(file.data(), file.size(), &plain, false)) {
      std::printf("  %-28s packing failed\n", name);
      continue;
    }
    // The ratio is preprocessed over plain: 900 bytes against 1000 print as 0.900, and a value
    // above 1 means that encoding the executables made the packed file larger.
    std::printf("  %-28s %9zu %12lu %9lu %7.3f\n", name, file.size(),
                static_cast<unsigned long>(pre.size()), static_cast<unsigned long>(plain.size()),
                static_cast<double>(pre.size()) / static_cast<double>(plain.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that, like a negative count, to one
  // run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const bool have_xdelta = HaveProgram("xdelta3"), have_zstd = HaveProgram("zstd");
  if (!have_xdelta) std::printf("xdelta3 not installed: its column stays empty\n");
  if (!have_zstd) std::printf("zstd not installed: its column stays empty\n");
  // This is the cost of starting a process that does nothing, a floor contained in every apply
  // time below.
  std::printf("process start (/bin/true): %s ms\n", Ms(MedianRun({"true"}, runs)).c_str());

  std::vector<Row> rows;
  for (const Pair& pair : Pairs()) {
    Row row;
    if (MeasurePair(pair, runs, have_xdelta, have_zstd, &row)) rows.push_back(row);
  }

  std::printf("\npatch sizes, bytes (! = did not rebuild the new file)\n");
  std::printf("  %-18s %9s %9s %4s %9s %9s %9s %9s %9s %7s %7s\n", "pair", "old", "new", "elts",
              "elements", "without", "kept", "xdelta3", "zstd", "kept/x", "kept/z");
  uint64_t total_kept = 0, total_zstd = 0, total_with = 0, total_without = 0, total_xdelta = 0;
  bool every_pair_within_xdelta = true;
  for (const Row& r : rows) {
    std::printf("  %-18s %9lu %9lu %4u %9s %9s %9lu %9s %9s %7.3f %7.3f\n", r.pair.name.c_str(),
                static_cast<unsigned long>(r.old_size), static_cast<unsigned long>(r.new_size),
                r.elements, Size(r.with).c_str(), Size(r.without).c_str(),
                static_cast<unsigned long>(r.kept), Size(r.xdelta).c_str(), Size(r.zstd).c_str(),
                r.xdelta.size ? static_cast<double>(r.kept) / r.xdelta.size : 0.0,
                r.zstd.size ? static_cast<double>(r.kept) / r.zstd.size : 0.0);
    total_kept += r.kept;
    total_zstd += r.zstd.size;
    total_with += r.with.size;
    total_without += r.without.size;
    total_xdelta += r.xdelta.size;
    // A pair without an xdelta3 patch is left out of the verdict instead of counting as a miss.
    if (r.xdelta.size != 0 && r.kept > r.xdelta.size) every_pair_within_xdelta = false;
  }
  std::printf("  %-18s %9s %9s %4s %9lu %9lu %9lu %9lu %9lu\n", "total", "", "", "",
              static_cast<unsigned long>(total_with), static_cast<unsigned long>(total_without),
              static_cast<unsigned long>(total_kept), static_cast<unsigned long>(total_xdelta),
              static_cast<unsigned long>(total_zstd));

  std::printf("\napply time, ms (median of %d runs, each apply a process of its own)\n", runs);
  std::printf("  %-18s %9s %9s %9s %9s %10s\n", "pair", "elements", "without", "xdelta3", "zstd",
              "without/z");
  double worst_ratio = 0;
  for (const Row& r : rows) {
    // The ratio is 0 when either apply failed, so such a pair cannot raise the worst ratio. If
    // that is still 0 at the end, no pair was measured.
    const double ratio =
        r.zstd.apply > 0 && r.without.apply > 0 ? r.without.apply / r.zstd.apply : 0;
    worst_ratio = std::max(worst_ratio, ratio);
    std::printf("  %-18s %9s %9s %9s %9s %10.2f\n", r.pair.name.c_str(), Ms(r.with.apply).c_str(),
                Ms(r.without.apply).c_str(), Ms(r.xdelta.apply).c_str(), Ms(r.zstd.apply).c_str(),
                ratio);
  }
  std::printf(
      "\nthe element-free apply in this process, ms (best of 5): LZMA2 decode of the"
      " body, copy of the old file, byte diff, CRCs of old and new; all of"
      " ApplyEnsembleStreams\n");
  std::printf("  %-18s %8s %8s %8s %8s %8s\n", "pair", "decode", "copy", "diff", "crcs", "all");
  for (const Row& r : rows)
    std::printf("  %-18s %8s %8s %8s %8s %8s\n", r.pair.name.c_str(), Ms(r.decode).c_str(),
                Ms(r.copy).c_str(), Ms(r.diff).c_str(), Ms(r.crc).c_str(), Ms(r.total).c_str());
  std::printf("\nmaking the kept patch (both forms, each applied once), s:");
  for (const Row& r : rows) std::printf(" %s %.2f;", r.pair.name.c_str(), r.make_seconds);
  std::printf("\n");

  const double zstd_ratio = total_zstd ? static_cast<double>(total_kept) / total_zstd : 0;
  std::printf("\ntargets\n");
  // The total is tested first because the flag starts as true and would otherwise report "met"
  // with no xdelta3 patch to compare.
  std::printf("  kept <= xdelta3 on every pair:        %s\n", total_xdelta == 0 ? "not measured"
                                                              : every_pair_within_xdelta
                                                                  ? "met"
                                                                  : "MISSED");
  // For example, 1,100,000 kept bytes against 2,000,000 from zstd give 0.550, which meets the
  // target.
  std::printf("  kept total / zstd total <= 0.6:       %.3f %s\n", zstd_ratio,
              total_zstd == 0     ? "not measured"
              : zstd_ratio <= 0.6 ? "met"
                                  : "MISSED");
  std::printf("  element-free apply / zstd -d <= 3:    worst %.2f %s\n", worst_ratio,
              worst_ratio == 0   ? "not measured"
              : worst_ratio <= 3 ? "met"
                                 : "missed");

  PackedSizes();
  // The exit code is 0 even when a target is missed; the verdicts are only printed.
  return 0;
}
