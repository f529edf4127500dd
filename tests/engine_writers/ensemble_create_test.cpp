// The ensemble patch writer: every patch it makes applies through ApplyEnsembleFiles to
// give the new file byte for byte, with and without elements, on byte-built inputs, on
// each executable kind and on real library pairs of two Debian versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytediff.h"
#include "ensemble.h"
#include "ensemble_create.h"
#include "label_alignment.h"
#include "log_capture.h"
#include "lzmaioout.h"
#include "safe_name.h"
#include "streams.h"
#include "writer_test_util.h"

namespace {

using namespace kvpatch;
using namespace kvtest;

// The body set of a patch.
struct PatchBody {
  Bytes flat;
  StreamReaderSet set;
  bool ok = false;
};

void ReadBody(const Bytes& patch, PatchBody* body) {
  StreamReader reader(patch.data(), patch.size());
  uint32_t field = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.ReadVarint32(&field));
  StreamWriter flat;
  ASSERT_TRUE(DecodeLzma2Item(&reader, &flat));
  body->flat = ToBytes(flat);
  ASSERT_TRUE(body->set.Parse(body->flat.data(), body->flat.size()));
  body->ok = true;
}

// True when the headerless raw diff changes nothing: one copy of all its bytes, with
// every difference byte zero and no literal byte.
bool IsIdentityDiff(StreamReader diff) {
  uint8_t method = 0xFF;
  uint32_t size = 0, control = 0, differences = 0, extra = 0;
  if (!diff.Read(&method, 1) || method != 0 || !diff.ReadVarint32(&size) ||
      !diff.ReadVarint32(&control) || !diff.ReadVarint32(&differences) ||
      !diff.ReadVarint32(&extra) || differences != size || extra != 0 || !diff.Skip(control))
    return false;
  for (uint32_t i = 0; i < differences; ++i) {
    uint8_t byte = 1;
    if (!diff.Read(&byte, 1) || byte != 0) return false;
  }
  return true;
}

class EnsembleWriterTest : public TempDirTest {
 protected:
  // Makes the patch in the given form, applies it through ApplyEnsembleFiles and expects
  // the new file. Returns the summary; *patch_out gets the patch.
  EnsemblePatchSummary MakeAndApply(const Bytes& old_file, const Bytes& new_file,
                                    EnsemblePatchForm form, Bytes* patch_out = nullptr) {
    const std::string old_path = Path("old"), new_path = Path("new"), patch = Path("patch"),
                      out = Path("out");
    WriteFile(old_path, old_file);
    WriteFile(new_path, new_file);
    EnsemblePatchSummary summary;
    LogCapture log;
    EXPECT_TRUE(CreateEnsemblePatchFiles(old_path.c_str(), new_path.c_str(), patch.c_str(), form,
                                         &summary));
    EXPECT_TRUE(log.Errors().empty());
    EXPECT_TRUE(log.Messages(korlog::WARNING).empty());
    EXPECT_EQ(ApplyEnsembleFiles(old_path.c_str(), patch.c_str(), out.c_str()), STATUS_OK);
    EXPECT_TRUE(ReadFile(out) == new_file) << "the patch does not give the new file";
    if (patch_out != nullptr) *patch_out = ReadFile(patch);
    return summary;
  }
};

// Changes a few bytes at a few places from a third of the file on, where the fixtures
// hold code, and keeps every header and table where it was.
Bytes Edited(Bytes file) {
  for (size_t at : {file.size() / 3, file.size() / 3 + 700, file.size() / 2})
    for (size_t i = 0; i < 8 && at + i < file.size(); ++i) file[at + i] ^= 0x5A;
  return file;
}

// Inserts bytes in the middle.
Bytes Grown(Bytes file) {
  const Bytes inserted = RandomBytes(40, 9);
  file.insert(file.begin() + static_cast<long>(file.size() * 2 / 5), inserted.begin(),
              inserted.end());
  return file;
}

TEST_F(EnsembleWriterTest, FilesWithoutExecutablesGiveAnElementFreePatch) {
  const Bytes old_file = RandomBytes(30000, 1);
  for (EnsemblePatchForm form : {ENSEMBLE_SMALLER, ENSEMBLE_WITH_ELEMENTS}) {
    Bytes patch;
    const EnsemblePatchSummary summary =
        MakeAndApply(old_file, Grown(Edited(old_file)), form, &patch);
    EXPECT_EQ(summary.elements, 0u);
    EXPECT_EQ(summary.size_with_elements, 0u);
    EXPECT_EQ(summary.size_without_elements, patch.size());
    PatchBody body;
    ReadBody(patch, &body);
    ASSERT_TRUE(body.ok);
    EXPECT_EQ(body.set.count(), 4u);
    EXPECT_EQ(body.set.stream(ENSEMBLE_STREAM_TRANSFORMS)->Remaining(), 1u);  // a count of 0
  }
}

TEST_F(EnsembleWriterTest, EmptyFilesArePatchedToo) {
  const Bytes some = RandomBytes(500, 2);
  MakeAndApply(Bytes{}, some, ENSEMBLE_SMALLER);
  MakeAndApply(some, Bytes{}, ENSEMBLE_SMALLER);
  MakeAndApply(Bytes{}, Bytes{}, ENSEMBLE_SMALLER);
}

TEST_F(EnsembleWriterTest, UnchangedElementTravelsWithAnIdentityElementDiff) {
  // The executable is the same on both sides; only the data behind it changes.
  const Bytes exe = Fixture("executables/macho/macho64_dylib");
  const Bytes old_file = Concat(exe, RandomBytes(3000, 3));
  const Bytes new_file = Concat(exe, RandomBytes(2000, 4));
  Bytes patch;
  const EnsemblePatchSummary summary =
      MakeAndApply(old_file, new_file, ENSEMBLE_WITH_ELEMENTS, &patch);
  EXPECT_EQ(summary.elements, 1u);
  EXPECT_EQ(summary.size_with_elements, patch.size());
  PatchBody body;
  ReadBody(patch, &body);
  ASSERT_TRUE(body.ok);
  EXPECT_TRUE(IsIdentityDiff(*body.set.stream(ENSEMBLE_STREAM_ELEMENT_DIFF)));
  EXPECT_TRUE(IsIdentityDiff(*body.set.stream(ENSEMBLE_STREAM_PARAMETER_DIFF)));
}

struct KindCase {
  const char* path;
};

class EnsembleFixtureTest : public EnsembleWriterTest,
                            public ::testing::WithParamInterface<KindCase> {};

TEST_P(EnsembleFixtureTest, EditedCopyIsPatchedWithAndWithoutItsElement) {
  const Bytes old_file = Fixture(std::string("executables/") + GetParam().path);
  const Bytes new_file = Edited(old_file);
  EXPECT_EQ(MakeAndApply(old_file, new_file, ENSEMBLE_WITH_ELEMENTS).elements, 1u);
  EXPECT_EQ(MakeAndApply(old_file, new_file, ENSEMBLE_WITHOUT_ELEMENTS).elements, 0u);
  const EnsemblePatchSummary smaller = MakeAndApply(old_file, new_file, ENSEMBLE_SMALLER);
  EXPECT_GT(smaller.size_with_elements, 0u);
  EXPECT_GT(smaller.size_without_elements, 0u);
}

const KindCase kKindCases[] = {
    {"pe/pe32_libssp.dll"},         {"pe/pe32plus_libssp.dll"},     {"macho/macho64_dylib"},
    {"macho/macho64_exe"},          {"elf/elf32_x86_libatomic.so"}, {"elf/elf64_x64_true"},
    {"elf/elf32_arm_libatomic.so"}, {"elf/elf32_arm_libgcc_s.so"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, EnsembleFixtureTest, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return SafeName(info.param.path); });

TEST_F(EnsembleWriterTest, UniversalFilesPairTheirArchitecturesByKind) {
  const Bytes x64 = Fixture("executables/macho/macho64_exe");
  const Bytes old_file = BuildUniversal({{kCpuX86, MachoI386()}, {kCpuX64, x64}});
  // The new file also carries an arm64 slice, which travels in the output diff.
  const Bytes new_file =
      BuildUniversal({{kCpuArm64, MachoArm64()}, {kCpuX64, Edited(x64)}, {kCpuX86, MachoI386()}});
  const EnsemblePatchSummary summary = MakeAndApply(old_file, new_file, ENSEMBLE_WITH_ELEMENTS);
  EXPECT_EQ(summary.elements, 2u);
}

// Two Debian 12 versions of real libraries. The kept patch is never larger than the
// element-free one; and with the new element's labels numbered after the old element's,
// the patch with elements is the smaller one on each of these pairs.
struct RealPair {
  const char* name;
  const char* old_path;
  const char* new_path;
};

class RealPairTest : public EnsembleWriterTest, public ::testing::WithParamInterface<RealPair> {};

TEST_P(RealPairTest, PatchesApplyWithAndWithoutElements) {
  const Bytes old_file = Fixture(GetParam().old_path);
  const Bytes new_file = Fixture(GetParam().new_path);
  ASSERT_NE(old_file, new_file);
  Bytes patch;
  const EnsemblePatchSummary smaller = MakeAndApply(old_file, new_file, ENSEMBLE_SMALLER, &patch);
  EXPECT_LE(patch.size(), smaller.size_without_elements);
  EXPECT_LT(smaller.size_with_elements, smaller.size_without_elements);
  EXPECT_EQ(smaller.elements, 1u);
  EXPECT_EQ(MakeAndApply(old_file, new_file, ENSEMBLE_WITH_ELEMENTS).elements, 1u);
}

INSTANTIATE_TEST_SUITE_P(Debian, RealPairTest,
                         ::testing::Values(RealPair{"LibzX64", "executables/elf/elf64_x64_libz.so",
                                                    "pairs/libz_x64_deb12u1.so"},
                                           RealPair{"LibzI386", "pairs/libz_i386_dfsg-1.so",
                                                    "executables/elf/elf32_x86_libz.so"},
                                           RealPair{"LibexpatX64",
                                                    "pairs/libexpat_x64_deb12u2.so.1",
                                                    "pairs/libexpat_x64_deb12u5.so.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy runs of a diff say where each run of new bytes was taken from.
TEST(ReadCopyRuns, FollowsTheControlEntries) {
  const Bytes a = RandomBytes(3000, 6), b = RandomBytes(2000, 7), c = RandomBytes(100, 8);
  const Bytes old_data = Concat(a, b);
  const Bytes new_data = Concat(Concat(b, c), a);  // b, then 100 new bytes, then a
  StreamReader old_reader(old_data.data(), old_data.size());
  StreamReader new_reader(new_data.data(), new_data.size());
  StreamWriter diff;
  ASSERT_TRUE(CreateByteDiff(&old_reader, &new_reader, &diff, false, BYTEDIFF_RAW));
  CheckedArray<CopyRun> runs;
  ASSERT_TRUE(ReadCopyRuns(diff.data(), diff.size(), &runs));
  // Every byte of b and of a comes from its place in the old data.
  const auto old_of = [&](uint64_t at) -> int64_t {
    for (uint64_t k = 0; k < runs.size(); ++k)
      if (at >= runs[k].new_start && at - runs[k].new_start < runs[k].length)
        return static_cast<int64_t>(runs[k].old_start + (at - runs[k].new_start));
    return -1;
  };
  EXPECT_EQ(old_of(0), 3000);
  EXPECT_EQ(old_of(1999), 4999);
  EXPECT_EQ(old_of(2100), 0);
  EXPECT_EQ(old_of(5099), 2999);

  StreamWriter with_header;
  StreamReader old_again(old_data.data(), old_data.size());
  StreamReader new_again(new_data.data(), new_data.size());
  ASSERT_TRUE(CreateByteDiff(&old_again, &new_again, &with_header, true, BYTEDIFF_RAW));
  CheckedArray<CopyRun> none;
  EXPECT_FALSE(ReadCopyRuns(with_header.data(), with_header.size(), &none));
  EXPECT_FALSE(ReadCopyRuns(diff.data(), 10, &none));  // cut inside the control entries
}

TEST_F(EnsembleWriterTest, UnreadableInputsAndOutputFail) {
  const std::string present = Path("present");
  WriteFile(present, RandomBytes(100, 5));
  struct Case {
    std::string old_path, new_path, patch_path;
    const char* error;
  };
  const Case cases[] = {
      {Path("absent"), present, Path("patch"), "could not open old file"},
      {present, dir_.string(), Path("patch"), "could not open new file"},
      {present, present, Path("no/such/folder"), "could not write patch file"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(
        CreateEnsemblePatchFiles(c.old_path.c_str(), c.new_path.c_str(), c.patch_path.c_str()));
    EXPECT_EQ(log.Errors(), std::vector<std::string>{c.error});
    EXPECT_FALSE(fs::exists(Path("patch")));
  }
}

}  // namespace
