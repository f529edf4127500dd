// Ensemble patches applied through ApplyEnsembleFiles and ApplyEnsembleStreams: patches
// that rebuild the new file byte for byte (without elements, with elements from every
// fixture kind, with identity and real element diffs), and one table of crafted patches
// that each fail with their own status and leave the new path as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ensemble.h"
#include "ensemble_builder.h"
#include "log_capture.h"
#include "program_lists.h"
#include "temp_folder.h"

namespace {

using namespace kvpatch;
using namespace ensemble_test;

// The fixtures, read once; elements' replacement pointers point in here.
struct Fixtures {
  Bytes pe32 = Fixture("pe/pe32_libssp.dll");
  Bytes pe64 = Fixture("pe/pe32plus_libssp.dll");
  Bytes macho_dylib = Fixture("macho/macho64_dylib");
  Bytes macho_exe = Fixture("macho/macho64_exe");
  Bytes x86_atomic = Fixture("elf/elf32_x86_libatomic.so");
  Bytes x86_libz = Fixture("elf/elf32_x86_libz.so");
  Bytes x64_true = Fixture("elf/elf64_x64_true");
  Bytes x64_libz = Fixture("elf/elf64_x64_libz.so");
  Bytes arm_atomic = Fixture("elf/elf32_arm_libatomic.so");
  Bytes arm_libgcc = Fixture("elf/elf32_arm_libgcc_s.so");
};

const Fixtures& F() {
  static const Fixtures fixtures;
  return fixtures;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A changed copy: a byte every 997 changed, a few bytes cut and some appended.
Bytes Edited(Bytes bytes) {
  for (size_t i = 500; i < bytes.size(); i += 997) bytes[i] = static_cast<uint8_t>(bytes[i] ^ 0x5A);
  if (bytes.size() > 3000) bytes.erase(bytes.begin() + 2000, bytes.begin() + 2010);
  const Bytes tail = Text("appended by the new release");
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

// Successful applications ---------------------------------------------------------------

struct SuccessCase {
  std::string name;
  std::function<Bytes()> old_file;
  std::function<Bytes()> new_file;
  std::function<std::vector<Element>()> elements;
  Bytes trailing;  // after the body item
};

std::vector<SuccessCase> SuccessCases() {
  std::vector<SuccessCase> cases;
  // No elements: the final diff alone turns the old file into the new one.
  cases.push_back({"NoElements",
                   [] { return Text("the old release, plain text"); },
                   [] { return Text("the new release, plain text, longer"); },
                   [] { return std::vector<Element>{}; },
                   {}});
  cases.push_back({"NoElementsEmptyNewFile",
                   [] { return F().x86_atomic; },
                   [] { return Bytes(); },
                   [] { return std::vector<Element>{}; },
                   {}});
  cases.push_back({"NoElementsEmptyOldFile",
                   [] { return Bytes(); },
                   [] { return Text("made from nothing"); },
                   [] { return std::vector<Element>{}; },
                   {}});
  cases.push_back({"ExtraBytesAfterBodyIgnored", [] { return F().x86_atomic; },
                   [] { return Edited(F().x86_atomic); },
                   [] {
                     return std::vector<Element>{{EXE_ELF_32_X86, 0, Size(F().x86_atomic)}};
                   },
                   Text("trailing bytes nobody reads")});

  // One element of each fixture, between other bytes, with an identity element diff.
  struct Single {
    const char* name;
    const Bytes* file;
    ExecutableKind kind;
  };
  const Single singles[] = {
      {"Pe32", &F().pe32, WIN_32_X86},
      {"Pe32Plus", &F().pe64, WIN_32_X64},
      {"MachoDylib", &F().macho_dylib, MACHO_X64},
      {"MachoExe", &F().macho_exe, MACHO_X64},
      {"Elf32X86", &F().x86_atomic, EXE_ELF_32_X86},
      {"Elf32X86Libz", &F().x86_libz, EXE_ELF_32_X86},
      {"Elf64X64", &F().x64_true, ELF_64_X64},
      {"Elf64X64Libz", &F().x64_libz, ELF_64_X64},
      {"Elf32Arm", &F().arm_atomic, ELF_32_ARM},
      {"Elf32ArmLibgcc", &F().arm_libgcc, ELF_32_ARM},
  };
  for (const Single& s : singles) {
    const Bytes* file = s.file;
    const ExecutableKind kind = s.kind;
    cases.push_back({std::string("IdentityElement") + s.name,
                     [file] {
                       return Concat({Text("leading bytes"), *file, Text("trailing")});
                     },
                     [file] {
                       return Concat({Text("leading"), Edited(*file), Text("more")});
                     },
                     [file, kind] {
                       return std::vector<Element>{{kind, 13, Size(*file)}};
                     },
                     {}});
  }

  // A real element diff: the old element's program is corrected into another
  // executable's.
  struct Pair {
    const char* name;
    const Bytes* from;
    const Bytes* to;
    ExecutableKind kind;
  };
  const Pair pairs[] = {
      {"Pe32ToPe32Plus", &F().pe32, &F().pe64, WIN_32_X86},
      {"MachoDylibToExe", &F().macho_dylib, &F().macho_exe, MACHO_X64},
      {"Elf32X86", &F().x86_atomic, &F().x86_libz, EXE_ELF_32_X86},
      {"Elf64X64", &F().x64_true, &F().x64_libz, ELF_64_X64},
      {"Elf32Arm", &F().arm_atomic, &F().arm_libgcc, ELF_32_ARM},
  };
  for (const Pair& p : pairs) {
    const Bytes* from = p.from;
    const Bytes* to = p.to;
    const ExecutableKind kind = p.kind;
    cases.push_back({std::string("RealElementDiff") + p.name,
                     [from] { return *from; },
                     [to] { return *to; },
                     [from, to, kind] {
                       return std::vector<Element>{{kind, 0, Size(*from), to}};
                     },
                     {}});
  }

  // Several elements of different kinds in one file, one corrected into another program.
  cases.push_back({"TwoElements",
                   [] {
                     return Concat({F().x86_atomic, F().arm_atomic});
                   },
                   [] {
                     return Concat({Edited(F().x86_atomic), F().arm_libgcc});
                   },
                   [] {
                     return std::vector<Element>{
                         {EXE_ELF_32_X86, 0, Size(F().x86_atomic)},
                         {ELF_32_ARM, Size(F().x86_atomic), Size(F().arm_atomic), &F().arm_libgcc}};
                   },
                   {}});
  // The kind a transform names does not matter: the element's reader finds the real one.
  cases.push_back({"NamedKindIsNotTheElementsKind",
                   [] { return F().x64_true; },
                   [] { return Edited(F().x64_true); },
                   [] {
                     return std::vector<Element>{{MACHO_X86, 0, Size(F().x64_true)}};
                   },
                   {}});
  // Elements that repeat or overlap are each transformed on their own, up to twice the
  // old file in all: exactly twice still works.
  cases.push_back({"RepeatedElementsCoverExactlyTwiceTheOldFile",
                   [] { return F().x86_atomic; },
                   [] { return Edited(F().x86_atomic); },
                   [] {
                     return std::vector<Element>{{EXE_ELF_32_X86, 0, Size(F().x86_atomic)},
                                                 {EXE_ELF_32_X86, 0, Size(F().x86_atomic)}};
                   },
                   {}});
  cases.push_back({"OverlappingElements",
                   [] {
                     return Concat({F().arm_atomic, Text("padding")});
                   },
                   [] { return Edited(F().arm_atomic); },
                   [] {
                     return std::vector<Element>{
                         {ELF_32_ARM, 0, Size(F().arm_atomic)},
                         {ELF_32_ARM, 0, Size(F().arm_atomic) + 7, &F().arm_libgcc}};
                   },
                   {}});
  return cases;
}

class EnsembleApplies : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(EnsembleApplies, RebuildsTheNewFileByteForByte) {
  const SuccessCase& c = GetParam();
  const Bytes old_file = c.old_file();
  const Bytes new_file = c.new_file();
  EnsembleParts parts;
  ASSERT_TRUE(Make(old_file, new_file, c.elements(), &parts));
  parts.trailing = c.trailing;
  const Bytes patch = parts.Serialize();

  // In memory.
  StreamReader reader(patch.data(), patch.size());
  StreamWriter output;
  ASSERT_EQ(ApplyEnsembleStreams(old_file.data(), old_file.size(), &reader, &output), STATUS_OK);
  EXPECT_EQ(ToBytes(output), new_file);

  // Through files, over a file already at the new path, which keeps its mode.
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.Write("old", old_file));
  ASSERT_TRUE(dir.Write("patch", patch));
  ASSERT_TRUE(dir.Write("new", Text("an older file in the way"), 0750));
  EXPECT_EQ(ApplyEnsembleFiles(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                               dir.Path("new").c_str()),
            STATUS_OK);
  EXPECT_EQ(ReadFileBytes(dir.Path("new")), new_file);
  EXPECT_EQ(ModeOf(dir.Path("new")), 0750u);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"new", "old", "patch"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsembleApplies, ::testing::ValuesIn(SuccessCases()),
                         [](const ::testing::TestParamInfo<SuccessCase>& info) {
                           return info.param.name;
                         });

// A new file that did not exist gets the usual mode.
TEST(EnsembleFiles, CreatesANewFile) {
  const Bytes old_file = Text("old");
  const Bytes new_file = Text("new");
  EnsembleParts parts;
  ASSERT_TRUE(Make(old_file, new_file, {}, &parts));
  TempFolder dir;
  ASSERT_TRUE(dir.Write("old", old_file));
  ASSERT_TRUE(dir.Write("patch", parts.Serialize()));
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(ApplyEnsembleFiles(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                               dir.Path("new").c_str()),
            STATUS_OK);
  EXPECT_EQ(ReadFileBytes(dir.Path("new")), new_file);
  EXPECT_EQ(ModeOf(dir.Path("new")), 0666u & ~mask);
}

// The new file may replace the old one in place: the old bytes stay mapped and readable
// until the new file is complete.
TEST(EnsembleFiles, NewFileMayReplaceTheOldFile) {
  const Bytes old_file = F().x86_atomic;
  const Bytes new_file = Edited(old_file);
  EnsembleParts parts;
  ASSERT_TRUE(Make(old_file, new_file, {{EXE_ELF_32_X86, 0, Size(old_file)}}, &parts));
  TempFolder dir;
  ASSERT_TRUE(dir.Write("file", old_file, 0755));
  ASSERT_TRUE(dir.Write("patch", parts.Serialize()));
  EXPECT_EQ(ApplyEnsembleFiles(dir.Path("file").c_str(), dir.Path("patch").c_str(),
                               dir.Path("file").c_str()),
            STATUS_OK);
  EXPECT_EQ(ReadFileBytes(dir.Path("file")), new_file);
  EXPECT_EQ(ModeOf(dir.Path("file")), 0755u);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"file", "patch"}));
}

// Failures --------------------------------------------------------------------------------

// What one failing application is given.
struct Scenario {
  enum OldKind { OLD_BYTES, OLD_MISSING, OLD_FOLDER };
  OldKind old_kind = OLD_BYTES;
  Bytes old_file;
  bool patch_missing = false;
  Bytes patch;
  bool new_folder_missing = false;  // the new path lies in a folder that does not exist
};

// The patch most failures start from: one element, the x86 fixture, to an edited copy.
const EnsembleParts& GoodParts() {
  static const EnsembleParts parts = [] {
    EnsembleParts p;
    EXPECT_TRUE(Make(F().x86_atomic, Edited(F().x86_atomic),
                     {{EXE_ELF_32_X86, 0, Size(F().x86_atomic)}}, &p));
    return p;
  }();
  return parts;
}

Scenario WithPatch(const Bytes& patch, const Bytes& old_file = F().x86_atomic) {
  Scenario s;
  s.old_file = old_file;
  s.patch = patch;
  return s;
}

// The good patch with a change to its parts.
Scenario Spoiled(const std::function<void(EnsembleParts*)>& spoil) {
  EnsembleParts parts = GoodParts();
  spoil(&parts);
  return WithPatch(parts.Serialize());
}

// The good patch with its body replaced by these bytes (packed in a proper item).
Scenario WithBody(const Bytes& body) {
  return WithPatch(Concat({GoodParts().HeaderBytes(), Lzma2Item(body)}));
}

// The good patch's transform list replaced.
Scenario WithTransforms(const Bytes& transforms) {
  return Spoiled(
      [transforms](EnsembleParts* p) { p->streams[ENSEMBLE_STREAM_TRANSFORMS] = transforms; });
}

// A patch made with the correction diffs giving these sets, by default over the one
// element of the good patch.
Scenario WithCorrections(const Corrections& corrections,
                         const std::vector<Element>& elements = {
                             {EXE_ELF_32_X86, 0, Size(F().x86_atomic)}}) {
  EnsembleParts parts;
  EXPECT_TRUE(Make(F().x86_atomic, Edited(F().x86_atomic), elements, &parts, corrections));
  return WithPatch(parts.Serialize());
}

// A patch of the x86 fixture whose transforms are `count` empty elements, its parameter
// diff right for them, so that nothing but the elements themselves makes it fail.
Scenario WithEmptyElements(uint64_t count) {
  Corrections c;
  c.elements = NestedSets({});
  return WithCorrections(c, std::vector<Element>(count, Element{2, 0, 0}));
}

// The stored program of the x86 fixture with one byte in stream 9, which its reader
// leaves alone.
Bytes StoredProgramWithStream9() {
  const Bytes stored = StoredProgram(F().x86_atomic.data(), F().x86_atomic.size());
  StreamReaderSet set;
  EXPECT_TRUE(set.Parse(stored.data(), stored.size()));
  std::vector<Bytes> streams(10);
  for (uint64_t i = 0; i < set.count(); ++i)
    streams[i].assign(set.stream(i)->Current(), set.stream(i)->End());
  streams[9] = {0x42};
  return FlatSet(streams);
}

struct FailureCase {
  std::string name;
  EngineStatus expected;
  std::function<Scenario()> make;
};

std::vector<FailureCase> FailureCases() {
  const uint32_t L = Size(F().x86_atomic);
  std::vector<FailureCase> cases = {
      // 3: the patch cannot be mapped, checked before anything else.
      {"PatchMissingAndOldMissing", STATUS_PATCH_OPEN_FAILED,
       [] {
         Scenario s;
         s.old_kind = Scenario::OLD_MISSING;
         s.patch_missing = true;
         return s;
       }},
      {"PatchEmpty", STATUS_PATCH_OPEN_FAILED, [] { return WithPatch(Bytes()); }},
      // 5, 6, 7: the header, checked before the old file is opened.
      {"BadMagicWithOldMissing", STATUS_BAD_MAGIC,
       [] {
         Scenario s = WithPatch(Concat({Varints({ENSEMBLE_MAGIC + 1}), GoodParts().Serialize()}));
         s.old_kind = Scenario::OLD_MISSING;
         return s;
       }},
      {"MagicCutOff", STATUS_BAD_MAGIC,
       [] {
         return WithPatch({0xC3, 0xDE});
       }},
      {"BadVersion", STATUS_BAD_VERSION,
       [] { return Spoiled([](EnsembleParts* p) { p->header.version = ENSEMBLE_VERSION + 1; }); }},
      {"VersionMissing", STATUS_BAD_VERSION, [] { return WithPatch(Varints({ENSEMBLE_MAGIC})); }},
      {"SizePredictionMissing", STATUS_BAD_HEADER,
       [] {
         return WithPatch(Varints({ENSEMBLE_MAGIC, ENSEMBLE_VERSION, 1, 2}));
       }},
      // 4: the old file cannot be read, or the new one not written.
      {"OldMissing", STATUS_FILE_IO_FAILED,
       [] {
         Scenario s = WithPatch(GoodParts().Serialize());
         s.old_kind = Scenario::OLD_MISSING;
         return s;
       }},
      {"OldIsAFolder", STATUS_FILE_IO_FAILED,
       [] {
         Scenario s = WithPatch(GoodParts().Serialize());
         s.old_kind = Scenario::OLD_FOLDER;
         return s;
       }},
      {"NewFolderMissing", STATUS_FILE_IO_FAILED,
       [] {
         Scenario s = WithPatch(GoodParts().Serialize());
         s.new_folder_missing = true;
         return s;
       }},
      // 8: another old file is refused before the body is unpacked (this body would fail).
      {"WrongOldFileBeforeBody", STATUS_CRC_MISMATCH,
       [] {
         return WithPatch(Concat({GoodParts().HeaderBytes(), Bytes{0x10, 0x64, 0x00}}),
                          Edited(F().x86_atomic));
       }},
      {"EmptyOldFileIsNotTheOldFile", STATUS_CRC_MISMATCH,
       [] { return WithPatch(GoodParts().Serialize(), Bytes()); }},
      {"WrongNewFile", STATUS_CRC_MISMATCH,
       [] { return Spoiled([](EnsembleParts* p) { p->header.target_crc ^= 1; }); }},
      // 20: the body item does not unpack.
      {"BodyMissing", STATUS_STREAM_ERROR, [] { return WithPatch(GoodParts().HeaderBytes()); }},
      {"BodyShorterThanDeclared", STATUS_STREAM_ERROR,
       [] {
         return WithPatch(Concat({GoodParts().HeaderBytes(), Bytes{0x10, 0x64, 0x00}}));
       }},
      // 7: the transform list.
      {"BodyIsNoStreamSet", STATUS_BAD_HEADER, [] { return WithBody(Text("not a stream set")); }},
      {"BodySetWithoutStreams", STATUS_BAD_HEADER, [] { return WithBody(FlatSet({})); }},
      {"TransformCountAboveBytesLeft", STATUS_BAD_HEADER,
       [] {
         return WithTransforms(Varints({0xFFFFFFFF, 2, 0, 5}));
       }},
      {"KindZeroAfterAGoodKind", STATUS_BAD_HEADER,
       [] {
         return WithTransforms(Varints({2, 2, 0, 0, 5, 0, 5}));
       }},
      {"KindEightAfterAGoodKind", STATUS_BAD_HEADER,
       [] {
         return WithTransforms(Varints({2, 2, 8, 0, 5, 0, 5}));
       }},
      {"TransformListOneByteTooLong", STATUS_BAD_HEADER,
       [L] {
         return WithTransforms(Concat({TransformList({{2, 0, L}}), Bytes{0}}));
       }},
      // 12: element ranges.
      {"ElementOneBytePastTheEnd", STATUS_BAD_ELEMENT_RANGE,
       [L] {
         return WithTransforms(TransformList({{2, 0, L + 1}}));
       }},
      {"ElementStartingOnePastTheEnd", STATUS_BAD_ELEMENT_RANGE,
       [L] {
         return WithTransforms(TransformList({{2, L + 1, 0}}));
       }},
      {"ElementShiftedByOne", STATUS_BAD_ELEMENT_RANGE,
       [L] {
         return WithTransforms(TransformList({{2, 1, L}}));
       }},
      {"ElementLengthMissing", STATUS_BAD_ELEMENT_RANGE,
       [] {
         return WithTransforms(Varints({1, 2, 0}));
       }},
      // Just past twice the old file in all; found before the byte left over.
      {"ElementsCoverMoreThanTwiceTheOldFile", STATUS_BAD_ELEMENT_RANGE,
       [L] {
         return WithTransforms(
             Concat({TransformList({{2, 0, L}, {2, 0, L}, {2, 0, 1}}), Bytes{0}}));
       }},
      // 2: a byte diff that does not apply, or parameters for an element.
      {"BodyHoldsOnlyTheTransformList", STATUS_FAILED,
       [] { return WithBody(FlatSet({Varints({0})})); }},
      {"ParameterDiffBroken", STATUS_FAILED,
       [] { return Spoiled([](EnsembleParts* p) { p->streams[1] = {0x07}; }); }},
      {"ElementDiffBroken", STATUS_FAILED,
       [] { return Spoiled([](EnsembleParts* p) { p->streams[2].resize(3); }); }},
      {"OutputDiffBroken", STATUS_FAILED,
       [] { return Spoiled([](EnsembleParts* p) { p->streams[3].clear(); }); }},
      {"ParametersForAnElement", STATUS_FAILED,
       [] {
         Corrections c;
         c.parameters = NestedSets({FlatSet({Bytes{1}})});
         return WithCorrections(c);
       }},
      // 20: a corrected set that is no stream set.
      {"CorrectedParametersNoSet", STATUS_STREAM_ERROR,
       [] {
         Corrections c;
         c.parameters = Text("garbage");
         return WithCorrections(c);
       }},
      {"CorrectedElementsNoSet", STATUS_STREAM_ERROR,
       [] {
         Corrections c;
         c.elements = Text("garbage");
         return WithCorrections(c);
       }},
      {"CorrectedElementsTooFewSets", STATUS_STREAM_ERROR,
       [] {
         Corrections c;
         c.elements = NestedSets({});
         return WithCorrections(c);
       }},
      // 21: bytes left in a set that must be used up.
      {"ParameterSetHasBytesLeft", STATUS_STREAM_LEFTOVER,
       [] {
         Corrections c;
         c.parameters = FlatSet({Bytes{0, 0}});
         return WithCorrections(c);
       }},
      {"ElementSetHasBytesLeft", STATUS_STREAM_LEFTOVER,
       [] {
         Corrections c;
         c.elements = NestedSets({StoredProgramWithStream9()});
         return WithCorrections(c);
       }},
      {"CorrectedSetHoldsAnExtraElement", STATUS_STREAM_LEFTOVER,
       [] {
         const Bytes stored = StoredProgram(F().x86_atomic.data(), F().x86_atomic.size());
         Corrections c;
         c.elements = NestedSets({stored, stored});
         return WithCorrections(c);
       }},
      // 23, 24, 26: the program operations' own statuses.
      {"CorrectedElementNoProgram", STATUS_READ_PROGRAM_FAILED,
       [] {
         Corrections c;
         c.elements = NestedSets({FlatSet({Bytes{1, 2, 3}})});
         return WithCorrections(c);
       }},
      {"CorrectedElementDoesNotAssemble", STATUS_ASSEMBLE_FAILED,
       [] {
         // One literal byte that the copy bytes do not hold.
         kvpatch::testing_support::ProgramLists program;
         program.ops = {ENC_COPY1};
         Corrections c;
         c.elements = NestedSets({FlatSet(kvpatch::testing_support::StoredStreams(program))});
         return WithCorrections(c);
       }},
      {"ElementIsNoExecutable", STATUS_UNKNOWN_EXECUTABLE,
       [L] {
         return WithTransforms(TransformList({{2, 64, L - 64}}));
       }},
      {"EmptyElement", STATUS_UNKNOWN_EXECUTABLE,
       [L] {
         return WithTransforms(TransformList({{2, L, 0}}));
       }},
      // The transform count's bound: at it, the patch fails only at its first empty
      // element; one more transform is a count the patch cannot hold.
      {"TransformCountAtTheBound", STATUS_UNKNOWN_EXECUTABLE,
       [L] { return WithEmptyElements(MaxTransformCount(L)); }},
      {"TransformCountOnePastTheBound", STATUS_BAD_HEADER,
       [L] { return WithEmptyElements(MaxTransformCount(L) + 1); }},
  };
  return cases;
}

class EnsembleFails : public ::testing::TestWithParam<FailureCase> {};

// Runs the scenario once with no file at the new path and once over a file already there:
// the status is the expected one, the new path is as it was (absent, or the same bytes and
// mode) and nothing else was left in the folder.
TEST_P(EnsembleFails, WithItsStatusAndLeavesTheNewPathAsItWas) {
  const FailureCase& c = GetParam();
  const Scenario s = c.make();
  for (const bool new_exists : {false, true}) {
    SCOPED_TRACE(new_exists ? "over an existing file" : "no file at the new path");
    if (new_exists && s.new_folder_missing) continue;
    TempFolder dir;
    ASSERT_TRUE(dir.ok());
    std::set<std::string> names;
    if (s.old_kind == Scenario::OLD_BYTES) {
      ASSERT_TRUE(dir.Write("old", s.old_file));
      names.insert("old");
    } else if (s.old_kind == Scenario::OLD_FOLDER) {
      ASSERT_EQ(::mkdir(dir.Path("old").c_str(), 0755), 0);
      names.insert("old");
    }
    if (!s.patch_missing) {
      ASSERT_TRUE(dir.Write("patch", s.patch));
      names.insert("patch");
    }
    const Bytes kept = Text("the file that was there before");
    if (new_exists) {
      ASSERT_TRUE(dir.Write("new", kept, 0640));
      names.insert("new");
    }
    const std::string new_path = dir.Path(s.new_folder_missing ? "missing/new" : "new");

    LogCapture capture;
    EXPECT_EQ(
        ApplyEnsembleFiles(dir.Path("old").c_str(), dir.Path("patch").c_str(), new_path.c_str()),
        c.expected);
    EXPECT_EQ(dir.Names(), names);
    if (new_exists) {
      EXPECT_EQ(ReadFileBytes(new_path), kept);
      EXPECT_EQ(ModeOf(new_path), 0640u);
    }
  }

  // The in-memory application gives the same status, where the file steps do not decide.
  if (s.old_kind == Scenario::OLD_BYTES && !s.patch_missing && !s.patch.empty() &&
      !s.new_folder_missing) {
    LogCapture capture;
    StreamReader reader(s.patch.data(), s.patch.size());
    StreamWriter output;
    EXPECT_EQ(ApplyEnsembleStreams(s.old_file.data(), s.old_file.size(), &reader, &output),
              c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnsembleFails, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

// The transform list step on its own --------------------------------------------------------

EngineStatus ReadList(EnsemblePatchApplier* applier, const Bytes& base, const Bytes& list) {
  (void)applier->SetBase(base.data(), base.size());
  StreamReader reader(list.data(), list.size());
  return applier->ReadTransformList(&reader);
}

// The whole list is checked before a single patcher is made: a list that fails in any of
// its checks, however late in the list, leaves the applier without patchers. Its status is
// the one the check gives: 7 for the count, a kind or bytes left over, 12 for parameters.
TEST(EnsembleTransformList, NoPatcherIsMadeForAListThatFails) {
  struct Row {
    const char* name;
    Bytes list;
    EngineStatus expected;
  };
  const Row rows[] = {
      {"CountMissing", Bytes{}, STATUS_BAD_HEADER},
      {"CountAboveTheBytesLeft", Varints({0xFFFFFFFF}), STATUS_BAD_HEADER},
      {"KindsRunOut", Varints({4, 1, 2, 3}), STATUS_BAD_HEADER},
      {"KindZeroLast", Varints({3, 5, 7, 0, 0, 0, 0, 0, 0, 0}), STATUS_BAD_HEADER},
      {"KindEightLast", Varints({3, 5, 7, 8, 0, 0, 0, 0, 0, 0}), STATUS_BAD_HEADER},
      // Each element needs an offset and a length, a byte at least each.
      {"NoParameters", Varints({3, 1, 2, 3}), STATUS_BAD_ELEMENT_RANGE},
      {"LastLengthMissing", Varints({3, 1, 2, 3, 0, 0, 0, 0, 0}), STATUS_BAD_ELEMENT_RANGE},
      {"LastElementOutside", TransformList({{1, 0, 10}, {1, 0, 10}, {1, 0, 101}}),
       STATUS_BAD_ELEMENT_RANGE},
      {"CoverageExceededLast", TransformList({{1, 0, 100}, {1, 0, 100}, {1, 0, 1}}),
       STATUS_BAD_ELEMENT_RANGE},
      {"OneByteLeftOver", Concat({TransformList({{1, 0, 1}, {1, 0, 1}}), Bytes{0}}),
       STATUS_BAD_HEADER},
  };
  const Bytes base(100, 0);
  for (const Row& row : rows) {
    EnsemblePatchApplier applier;
    EXPECT_EQ(ReadList(&applier, base, row.list), row.expected) << row.name;
    EXPECT_EQ(applier.patcher_count(), 0u) << row.name;
  }
}

// A list whose bytes just suffice (a one-byte kind, offset and length each) makes one
// patcher per transform, in order, with their parameters.
TEST(EnsembleTransformList, AListThatJustFitsMakesEveryPatcher) {
  const Bytes base(100, 0);
  EnsemblePatchApplier applier;
  const Bytes list = TransformList({{1, 0, 0}, {7, 3, 4}, {2, 99, 1}});
  ASSERT_EQ(list.size(), 10u);
  ASSERT_EQ(ReadList(&applier, base, list), STATUS_OK);
  ASSERT_EQ(applier.patcher_count(), 3u);
  const uint32_t expected[][2] = {{0, 0}, {3, 4}, {99, 1}};
  for (uint64_t i = 0; i < 3; ++i) {
    const auto* patcher = static_cast<PatcherX86_32*>(applier.patcher(i));
    EXPECT_EQ(patcher->offset(), expected[i][0]) << i;
    EXPECT_EQ(patcher->length(), expected[i][1]) << i;
  }
}

// The coverage bound counts every element's length, overlapping or not: exactly twice the
// old file passes, one byte more fails, and it is found before bytes left over.
TEST(EnsembleTransformList, ElementsCoverAtMostTwiceTheOldFile) {
  struct Row {
    size_t base_size;
    Bytes list;
    EngineStatus expected;
  };
  const Row rows[] = {
      {100, TransformList({{1, 0, 100}, {1, 0, 100}}), STATUS_OK},
      {100, TransformList({{1, 0, 100}, {1, 50, 50}, {1, 0, 50}}), STATUS_OK},
      {100, TransformList({{1, 0, 100}, {1, 0, 100}, {1, 99, 1}}), STATUS_BAD_ELEMENT_RANGE},
      {100, TransformList({{1, 0, 100}, {1, 0, 100}, {1, 100, 0}}), STATUS_OK},
      {100, Concat({TransformList({{1, 0, 100}, {1, 0, 100}, {1, 0, 1}}), Bytes{0}}),
       STATUS_BAD_ELEMENT_RANGE},
      {100, Concat({TransformList({{1, 0, 100}, {1, 0, 100}}), Bytes{0}}), STATUS_BAD_HEADER},
      // Elements of nothing in an empty old file.
      {0, TransformList({{1, 0, 0}, {1, 0, 0}}), STATUS_OK},
  };
  for (const Row& row : rows) {
    EnsemblePatchApplier applier;
    EXPECT_EQ(ReadList(&applier, Bytes(row.base_size, 0), row.list), row.expected);
  }
}

// The count is bounded by the old file's size: 1024 transforms, plus one for every 64
// bytes. For an empty old file and on both sides of a step of the bound, a list of exactly
// the bound makes every patcher; one more transform is a count the patch cannot hold,
// refused before anything is made, even when its parameters would fail on their own.
TEST(EnsembleTransformList, CountIsBoundedByTheOldFile) {
  EXPECT_EQ(MaxTransformCount(0), 1024u);
  EXPECT_EQ(MaxTransformCount(6463), 1024u + 100u);
  EXPECT_EQ(MaxTransformCount(6464), 1024u + 101u);
  struct Row {
    uint64_t past_the_bound;
    bool parameters;
    EngineStatus expected;
  };
  const Row rows[] = {
      {0, true, STATUS_OK},
      {1, true, STATUS_BAD_HEADER},
      {1, false, STATUS_BAD_HEADER},
  };
  for (const uint64_t base_size : {uint64_t{0}, uint64_t{64}, uint64_t{6463}, uint64_t{6464}}) {
    const Bytes base(base_size, 0);
    for (const Row& row : rows) {
      const uint64_t count = MaxTransformCount(base_size) + row.past_the_bound;
      Bytes list = EmptyElements(count);
      if (!row.parameters) list.resize(list.size() - 2 * count);
      EnsemblePatchApplier applier;
      EXPECT_EQ(ReadList(&applier, base, list), row.expected) << base_size << " " << count;
      EXPECT_EQ(applier.patcher_count(), row.expected == STATUS_OK ? count : 0)
          << base_size << " " << count;
    }
  }
}

// Elements that end exactly at the end of the old file are taken; one byte more is not.
TEST(EnsembleTransformList, ElementMustLieInsideTheOldFile) {
  const Bytes base(100, 0);
  struct Row {
    uint32_t offset, length;
    EngineStatus expected;
  };
  const Row rows[] = {
      {0, 100, STATUS_OK},
      {99, 1, STATUS_OK},
      {100, 0, STATUS_OK},
      {0, 101, STATUS_BAD_ELEMENT_RANGE},
      {100, 1, STATUS_BAD_ELEMENT_RANGE},
      {101, 0, STATUS_BAD_ELEMENT_RANGE},
      {1, 0xFFFFFFFF, STATUS_BAD_ELEMENT_RANGE},
      {0xFFFFFFFF, 1, STATUS_BAD_ELEMENT_RANGE},
  };
  for (const Row& row : rows) {
    EnsemblePatchApplier applier;
    EXPECT_EQ(ReadList(&applier, base, TransformList({{2, row.offset, row.length}})), row.expected)
        << row.offset << " " << row.length;
  }
}

}  // namespace
