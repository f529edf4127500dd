// kvpatch_tool: the patch engine's writers and readers from the command line, for making
// releases (packed files and patches) and for looking into them. The updater never runs
// it.
//
// Exit status: 0 on success; 1 when the engine failed, after its log lines on standard
// error; 2 on bad usage, after the usage text.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bytediff.h"
#include "ensemble.h"
#include "ensemble_create.h"
#include "file_access.h"
#include "input_file.h"
#include "log.h"
#include "lzma_file.h"
#include "lzma_file_create.h"

namespace {

using namespace kvpatch;

// Turns one command line into one run of a handler. main strips an optional -v, looks the next
// word up in kCommands and passes the words after it to the function found there. The handler
// checks how many arguments it got, runs the engine on them and returns the exit status, which
// main returns unchanged. Diff opens its inputs and writes its output here, while the other
// handlers pass path names on to the engine.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: kvpatch_tool [-v] <command> <arguments>\n"
    "\n"
    "commands:\n"
    "  pack [--plain] IN OUT    pack IN into the packed-file container OUT; executables\n"
    "                           inside IN travel as encoded programs unless --plain\n"
    "  unpack IN OUT            restore the packed file IN to OUT\n"
    "  diff OLD NEW OUT         write a byte diff from OLD to NEW (with its header and\n"
    "                           CRC, compressed as one LZMA2 item) to OUT\n"
    "  make-patch OLD NEW PATCH write an ensemble patch from OLD to NEW\n"
    "  apply OLD PATCH NEW      apply the ensemble patch PATCH to OLD, giving NEW\n"
    "\n"
    "  -v  also show the engine's DEBUG and INFO lines (by default: warnings and errors)\n";

// Returns the usage status so that a caller can report and leave in one statement. With a null
// problem only the usage text is printed, as when no command is given.
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "kvpatch_tool: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Shows the engine's log lines on standard error, each line whole.
class StderrSink : public korlog::LogBase {
 public:
  explicit StderrSink(korlog::LogLevel threshold) : threshold_(threshold) {}
  void WriteLine(const std::string&, korlog::LogLevel level, const std::string&, uint64_t,
                 const std::string&, const std::string& line) override {
    // Larger level values count as less severe, and a line exactly at the threshold is still
    // shown.
    if (level > threshold_) return;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  void OnCritical() override { std::fflush(stderr); }
  void Notify(int) override {}

 private:
  korlog::LogLevel threshold_;
};

// Reports a failure itself, so callers only have to return kExitFailed.
bool OpenInput(InputFile* file, const char* path) {
  if (file->Open(path, ACCESS_SEQUENTIAL)) return true;
  std::fprintf(stderr, "kvpatch_tool: cannot read %s\n", path);
  return false;
}

int Pack(const std::vector<std::string>& args) {
  bool plain = false;
  std::vector<std::string> paths;
  // --plain may stand anywhere, even between the paths. Any other word counts as a path, so "pack
  // --fast IN OUT" yields three paths and ends in the usage text.
  for (const std::string& arg : args) {
    if (arg == "--plain")
      plain = true;
    else
      paths.push_back(arg);
  }
  if (paths.size() != 2) return Usage("pack takes IN and OUT");
  return PackLzmaFile(paths[0].c_str(), paths[1].c_str(), plain ? 0 : 1) ? kExitOk : kExitFailed;
}

int Unpack(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("unpack takes IN and OUT");
  return UnpackLzmaFile(args[0].c_str(), args[1].c_str()) ? kExitOk : kExitFailed;
}

int Diff(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("diff takes OLD, NEW and OUT");
  InputFile old_file, new_file;
  if (!OpenInput(&old_file, args[0].c_str()) || !OpenInput(&new_file, args[1].c_str()))
    return kExitFailed;
  // The files are declared before the readers and so destroyed after them, which keeps the data
  // valid for as long as a reader may use it.
  StreamReader old_data(old_file.data(), old_file.length());
  StreamReader new_data(new_file.data(), new_file.length());
  StreamWriter diff;
  if (!CreateByteDiff(&old_data, &new_data, &diff, true, BYTEDIFF_LZMA2_ALL)) {
    std::fprintf(stderr, "kvpatch_tool: could not make the diff\n");
    return kExitFailed;
  }
  // The diff is built in memory first, so a failure in CreateByteDiff leaves an existing OUT
  // untouched.
  if (!WriteWholeFile(args[2].c_str(), diff.data(), static_cast<size_t>(diff.size()))) {
    std::fprintf(stderr, "kvpatch_tool: cannot write %s\n", args[2].c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int MakePatch(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("make-patch takes OLD, NEW and PATCH");
  EnsemblePatchSummary summary;
  if (!CreateEnsemblePatchFiles(args[0].c_str(), args[1].c_str(), args[2].c_str(), ENSEMBLE_SMALLER,
                                &summary))
    return kExitFailed;
  // Logged at INFO, so it shows only with -v.
  korlog::EngineLogRecord(korlog::INFO)
      << "patch " << args[2] << ": " << summary.elements << " elements; with elements "
      << summary.size_with_elements << " bytes, without " << summary.size_without_elements
      << " bytes";
  return kExitOk;
}

int Apply(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("apply takes OLD, PATCH and NEW");
  // Every failure gives the same exit status, so the message carries the engine's own status name
  // and number.
  const EngineStatus status = ApplyEnsembleFiles(args[0].c_str(), args[1].c_str(), args[2].c_str());
  if (status == STATUS_OK) return kExitOk;
  std::fprintf(stderr, "kvpatch_tool: apply failed: %s (%u)\n", EngineStatusName(status),
               static_cast<unsigned>(status));
  return kExitFailed;
}

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
};

// main finds commands only through this table; a new one needs an entry here and its lines in
// kUsage.
const Command kCommands[] = {
    {"pack", &Pack},   {"unpack", &Unpack}, {"diff", &Diff}, {"make-patch", &MakePatch},
    {"apply", &Apply},
};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  korlog::LogLevel threshold = korlog::WARNING;
  // -v counts only before the command. In "unpack -v IN OUT" it is a third argument, and Unpack
  // rejects it.
  if (first < argc && std::strcmp(argv[first], "-v") == 0) {
    threshold = korlog::DEVELOP;
    ++first;
  }
  // Must precede the use of argv[first], which would be null here and cannot initialise a
  // std::string.
  if (first >= argc) return Usage(nullptr);
  const std::string name = argv[first];
  if (name == "-h" || name == "--help" || name == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // For "-v unpack a b", argc is 5 and first is 2, so args holds argv[3] and argv[4]. A command
  // without arguments gives an empty vector.
  const std::vector<std::string> args(argv + first + 1, argv + argc);
  StderrSink sink(threshold);
  for (const Command& command : kCommands)
    if (name == command.name) return command.run(args);
  // The temporary string lives until Usage has returned, so the pointer stays valid throughout the
  // call.
  return Usage(("unknown command '" + name + "'").c_str());
}
