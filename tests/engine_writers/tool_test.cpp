// kvpatch_tool run as a program: what it makes applies and unpacks, and its exit status
// and standard error say what went wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bytediff.h"
#include "ensemble.h"
#include "lzma_file.h"
#include "writer_test_util.h"

namespace {

using namespace kvpatch;
using namespace kvtest;

class ToolTest : public TempDirTest {
 protected:
  struct Run {
    // Stays -1 if the command did not exit normally, a value that no exit status can have.
    int status = -1;
    std::string out, err;
  };

  // Runs the tool with the arguments (each quoted for the shell).
  Run Tool(const std::vector<std::string>& args) {
    // The single quotes keep spaces and empty arguments intact, but an argument must not contain a
    // single quote itself. Both output streams go to files in the test's folder that each run
    // overwrites, so a test must not use the names stdout and stderr for its own files.
    std::string command = std::string("'") + KV_TOOL_PATH + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >'" + Path("stdout") + "' 2>'" + Path("stderr") + "'";
    Run run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status and not the exit code. If no shell could be started it
    // returns -1, which WIFEXITED also rejects.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes out = ReadFile(Path("stdout")), err = ReadFile(Path("stderr"));
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
  }
};

// Pairs of old and new files: without executables, with an unchanged executable, with an
// edited one, and real libraries of two Debian versions.
struct ToolPair {
  const char* name;
  // Plain function pointers, to which the lambdas of the table convert because they capture
  // nothing.
  Bytes (*old_file)();
  Bytes (*new_file)();
};

const ToolPair kToolPairs[] = {
    {"NoExecutable", [] { return RandomBytes(20000, 4); },
     [] {
       // The same seed gives the same 20000 bytes as the old file, so the 50 inserted bytes are
       // the only difference.
       Bytes b = RandomBytes(20000, 4);
       b.insert(b.begin() + 7000, 50, 0x33);
       return b;
     }},
    {"UnchangedExecutable",
     [] { return Concat(Fixture("executables/macho/macho64_exe"), RandomBytes(900, 5)); },
     [] { return Concat(Fixture("executables/macho/macho64_exe"), RandomBytes(700, 6)); }},
    {"EditedExecutable", [] { return Fixture("executables/elf/elf32_arm_libatomic.so"); },
     [] {
       Bytes b = Fixture("executables/elf/elf32_arm_libatomic.so");
       // XOR with a nonzero value changes each of the 16 bytes and keeps the size, so nothing
       // after the edit moves.
       for (size_t i = 0; i < 16; ++i) b[b.size() / 3 + i] ^= 0x21;
       return b;
     }},
    {"LibzX64", [] { return Fixture("executables/elf/elf64_x64_libz.so"); },
     [] { return Fixture("pairs/libz_x64_deb12u1.so"); }},
    {"LibexpatX64", [] { return Fixture("pairs/libexpat_x64_deb12u2.so.1"); },
     [] { return Fixture("pairs/libexpat_x64_deb12u5.so.1"); }},
};

class ToolPairTest : public ToolTest, public ::testing::WithParamInterface<ToolPair> {};

TEST_P(ToolPairTest, PatchAppliesThroughTheEngineAndTheTool) {
  const std::string old_path = Path("old"), new_path = Path("new");
  WriteFile(old_path, GetParam().old_file());
  WriteFile(new_path, GetParam().new_file());
  // Checked with ASSERT on the next line, since everything after it needs the patch.
  const Run made = Tool({"make-patch", old_path, new_path, Path("patch")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");

  // The patch is applied in this process and then by the program, each into a file of its own, so
  // neither comparison can pass on the other's output.
  EXPECT_EQ(ApplyEnsembleFiles(old_path.c_str(), Path("patch").c_str(), Path("engine").c_str()),
            STATUS_OK);
  EXPECT_TRUE(ReadFile(Path("engine")) == ReadFile(new_path));
  const Run applied = Tool({"apply", old_path, Path("patch"), Path("tool")});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.err, "");
  EXPECT_TRUE(ReadFile(Path("tool")) == ReadFile(new_path));
}

INSTANTIATE_TEST_SUITE_P(Pairs, ToolPairTest, ::testing::ValuesIn(kToolPairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, PackedFilesUnpackThroughTheEngineAndTheTool) {
  const std::string input = Path("input");
  const Bytes content = Fixture("executables/elf/elf32_arm_libatomic.so");
  WriteFile(input, content);
  for (const std::vector<std::string>& pack :
       {std::vector<std::string>{"pack", input, Path("packed")},
        std::vector<std::string>{"pack", "--plain", input, Path("packed")}}) {
    const Run packed = Tool(pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    // Three arguments mean no --plain, so the executable is preprocessed (directive 2); with the
    // option there are four and the directive is 1.
    EXPECT_EQ(LookInto(ReadFile(Path("packed"))).directive, pack.size() == 3 ? 2u : 1u);
    ASSERT_TRUE(UnpackLzmaFile(Path("packed").c_str(), Path("engine").c_str()));
    EXPECT_TRUE(ReadFile(Path("engine")) == content);
    ASSERT_EQ(Tool({"unpack", Path("packed"), Path("tool")}).status, 0);
    EXPECT_TRUE(ReadFile(Path("tool")) == content);
  }
}

TEST_F(ToolTest, DiffRebuildsTheNewFile) {
  const Bytes old_file = RandomBytes(20000, 1);
  Bytes new_file = old_file;
  new_file[100] ^= 1;
  // The flipped byte at 100 keeps its position, while the insertion moves everything from 5000 on
  // by 300, so the diff has to handle both a change in place and a shift.
  new_file.insert(new_file.begin() + 5000, 300, 0x42);
  WriteFile(Path("old"), old_file);
  WriteFile(Path("new"), new_file);
  ASSERT_EQ(Tool({"diff", Path("old"), Path("new"), Path("diff")}).status, 0);
  const Bytes diff = ReadFile(Path("diff"));
  // Guards the read of the first eight bytes and requires something after them.
  ASSERT_GT(diff.size(), 8u);
  EXPECT_EQ(std::string(diff.begin(), diff.begin() + 8), "KVDIFF10");
  const StreamReader old_data(old_file.data(), old_file.size());
  StreamReader patch(diff.data(), diff.size());
  StreamWriter rebuilt;
  ASSERT_TRUE(ApplyByteDiff(old_data, &patch, &rebuilt, true));
  EXPECT_TRUE(ToBytes(rebuilt) == new_file);
}

TEST_F(ToolTest, FailuresExitWithOneAndTheEngineLines) {
  WriteFile(Path("old"), RandomBytes(1000, 2));
  WriteFile(Path("other"), RandomBytes(1000, 3));
  ASSERT_EQ(Tool({"make-patch", Path("old"), Path("other"), Path("patch")}).status, 0);

  // Both files are 1000 bytes long, so the length cannot tell them apart and the CRC of the old
  // file has to.
  const Run wrong_old = Tool({"apply", Path("other"), Path("patch"), Path("out")});
  EXPECT_EQ(wrong_old.status, 1);
  EXPECT_NE(wrong_old.err.find("STATUS_CRC_MISMATCH (8)"), std::string::npos) << wrong_old.err;
  EXPECT_FALSE(fs::exists(Path("out")));

  // Writes to the same path as the failures before and after it, so the last check of this test
  // also shows that this one left no file.
  const Run not_packed = Tool({"unpack", Path("old"), Path("out")});
  EXPECT_EQ(not_packed.status, 1);
  EXPECT_NE(not_packed.err.find("|not lzma file"), std::string::npos) << not_packed.err;

  const Run missing = Tool({"pack", Path("absent"), Path("out")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("ERROR"), std::string::npos) << missing.err;
  // The same line that PackLzmaFile logs, here reaching the user through standard error.
  EXPECT_NE(missing.err.find("|could not open file"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(ToolTest, BadUsageExitsWithTwoAndTheUsage) {
  // No command, an unknown one, and known ones with too few or too many arguments. The named files
  // are never created, yet the status is 2 and not 1: the arguments are judged before a file is
  // opened.
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"frobnicate"},
                                                     {"pack", "one"},
                                                     {"apply", "a", "b"},
                                                     {"diff", "a", "b", "c", "d"},
                                                     {"make-patch"}};
  for (const auto& args : bad) {
    const Run run = Tool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: kvpatch_tool"), std::string::npos) << run.err;
  }
  // Asking for help is no error, so the usage goes to standard output with status 0, unlike the
  // cases above.
  const Run help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("make-patch OLD NEW PATCH"), std::string::npos);
}

}  // namespace
