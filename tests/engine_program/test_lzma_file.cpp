#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "log_capture.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "lzmaioout.h"
#include "packed_file_maker.h"

namespace kvpatch {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A PE-like program: code with relative and absolute references and a relocation table.
ProgramPtr MakePeProgram() {
  ProgramPtr p(new EncodedProgram());
  p->set_image_base(0x400000);
  const uint8_t code[] = {0x55, 0x8B, 0xEC, 0xE8, 0xFF, 0x25, 0xC3, 0x90, 0x90, 0x90};
  bool ok = p->SetAbs32LabelRva(0, 0x2000) && p->SetAbs32LabelRva(1, 0x2010) &&
            p->SetRel32LabelRva(0, 0x1040) && p->SetRel32LabelRva(1, 0x1100);
  p->FinishLabels();
  ok = ok && p->AppendOrigin(0x1000) && p->AppendCopy(4, code) && p->AppendRel32(1) &&
       p->AppendCopy(2, code + 4) && p->AppendAbs32(0) && p->AppendCopy(4, code + 6) &&
       p->AppendRel32(0) && p->AppendPeRelocs(WIN_32_X86) && p->AppendOrigin(0x2000) &&
       p->AppendAbs32(1) && p->AppendAbs32(0) && p->AppendCopy(3, code);
  EXPECT_TRUE(ok);
  return p;
}

// An ELF ARM program: ARM and Thumb branches and the ARM relocation table.
ProgramPtr MakeArmProgram() {
  ProgramPtr p(new EncodedProgram());
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  bool ok = p->SetRel32LabelRva(0, 0x8000) && p->SetRel32LabelRva(2, 0x8100) &&
            p->SetAbs32LabelRva(0, 0x9000);
  p->FinishLabels();
  ok = ok && p->AppendOrigin(0x8000) && p->AppendRel32Arm(0x30EB, 2) &&
       p->AppendRel32Arm(0x44F7, 0) && p->AppendRel32Arm(0x10D0, 2) && p->AppendCopy(2, data) &&
       p->AppendAbs32(0) && p->AppendElfArmRelocs() && p->AppendCopy(8, data);
  EXPECT_TRUE(ok);
  return p;
}

Bytes Assembled(EncodedProgram* p) {
  Bytes out;
  EXPECT_EQ(Assemble(p, &out), STATUS_OK);
  return out;
}

class UnpackLzmaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterized test's name holds a slash; the folder is one level all the same, so
    // that TearDown removes all of it.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("kv_unpack_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    packed_ = (dir_ / "file._lzma2_").string();
    output_ = (dir_ / "file").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Unpacks the container and checks that the output is the file.
  void ExpectRestores(const Bytes& container, const Bytes& file) {
    WriteFile(packed_, container);
    LogCapture log;
    ASSERT_TRUE(UnpackLzmaFile(packed_.c_str(), output_.c_str()));
    EXPECT_TRUE(log.Errors().empty());
    EXPECT_EQ(ReadFile(output_), file);
  }

  // Unpacks the container, expects the failure text as the last ERROR line, and checks
  // that a file already at the output path is left untouched. The bounded unpack with a
  // bound the container keeps to fails the same way.
  void ExpectFails(const Bytes& container, const std::string& text) {
    WriteFile(packed_, container);
    const Bytes before = {'k', 'e', 'e', 'p'};
    WriteFile(output_, before);
    for (const bool bounded : {false, true}) {
      SCOPED_TRACE(bounded ? "UnpackLzmaFileWithin" : "UnpackLzmaFile");
      LogCapture log;
      EXPECT_FALSE(bounded ? UnpackLzmaFileWithin(packed_.c_str(), output_.c_str(), 1u << 30)
                           : UnpackLzmaFile(packed_.c_str(), output_.c_str()));
      const auto errors = log.Errors();
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), text);
      EXPECT_EQ(ReadFile(output_), before);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
          << "nothing else may be left beside the output";
    }
  }

  fs::path dir_;
  std::string packed_;
  std::string output_;
};

Bytes SampleFile(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes file(size);
  for (size_t i = 0; i < size; ++i) file[i] = static_cast<uint8_t>(i % 251 < 200 ? i / 7 : rng());
  return file;
}

TEST_F(UnpackLzmaFileTest, PlainContainerRestoresTheFile) {
  const Bytes file = SampleFile(100000, 1);
  ExpectRestores(PlainContainer(file), file);
}

TEST_F(UnpackLzmaFileTest, EmptyFileHasTheCrcOfNothing) {
  EXPECT_EQ(CrcOf(Bytes{}), 0xFFFFFFFFu);
  ExpectRestores(PlainContainer(Bytes{}), Bytes{});
}

TEST_F(UnpackLzmaFileTest, BytesAfterThePayloadDoNotMatter) {
  const Bytes file = SampleFile(3000, 2);
  ExpectRestores(Concat({PlainContainer(file), {0xDE, 0xAD, 0xBE, 0xEF}}), file);
}

TEST_F(UnpackLzmaFileTest, ReplacesAnExistingOutput) {
  const Bytes file = SampleFile(500, 3);
  WriteFile(output_, Bytes(10000, 'x'));
  ExpectRestores(PlainContainer(file), file);
}

// The file is the two assembled programs, edited, plus data of its own; the diff's old
// side must be both programs one after the other.
TEST_F(UnpackLzmaFileTest, EncodedProgramsAndDiffRestoreTheFile) {
  ProgramPtr pe = MakePeProgram();
  ProgramPtr arm = MakeArmProgram();
  Bytes file = Concat({Assembled(pe.get()), Assembled(arm.get()), SampleFile(5000, 4)});
  file[3] ^= 0x5A;
  file[file.size() / 2] ^= 0xA5;
  const std::vector<EncodedProgram*> programs = {pe.get(), arm.get()};
  ExpectRestores(DisAndDiffContainer(programs, file), file);

  // A diff made against the second program alone rebuilds something else, which the CRC
  // catches before anything is written.
  std::vector<Bytes> sets = {StoreToBytes(pe.get()), StoreToBytes(arm.get())};
  const Bytes wrong_diff = DiffFromPrograms({arm.get()}, file);
  const Bytes body = DisAndDiffBody(sets, wrong_diff);
  ExpectFails(Concat({ContainerHeader(CrcOf(file), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(body)}),
              "crc mismatch");
}

TEST_F(UnpackLzmaFileTest, OneProgramWithARawDiffRestoresTheFile) {
  ProgramPtr pe = MakePeProgram();
  const Bytes file = Concat({SampleFile(100, 5), Assembled(pe.get())});
  const Bytes body =
      DisAndDiffBody({StoreToBytes(pe.get())}, DiffFromPrograms({pe.get()}, file, BYTEDIFF_RAW));
  ExpectRestores(Concat({ContainerHeader(CrcOf(file), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(body)}),
                 file);
}

// Two unpacks at once, as the replacement runs them, share nothing but read-only tables.
TEST_F(UnpackLzmaFileTest, TwoUnpacksRunAtOnce) {
  ProgramPtr pe = MakePeProgram();
  const Bytes first = SampleFile(60000, 9);
  const Bytes second = Concat({Assembled(pe.get()), SampleFile(20000, 10)});
  const std::string packed2 = (dir_ / "second._lzma2_").string();
  const std::string output2 = (dir_ / "second").string();
  WriteFile(packed_, PlainContainer(first));
  WriteFile(packed2, DisAndDiffContainer({pe.get()}, second));
  for (int round = 0; round < 3; ++round) {
    bool ok1 = false, ok2 = false;
    std::thread a([&] { ok1 = UnpackLzmaFile(packed_.c_str(), output_.c_str()); });
    std::thread b([&] { ok2 = UnpackLzmaFile(packed2.c_str(), output2.c_str()); });
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
  }
  EXPECT_EQ(ReadFile(output_), first);
  EXPECT_EQ(ReadFile(output2), second);
}

TEST_F(UnpackLzmaFileTest, MissingOrEmptyPackedFileCannotBeOpened) {
  LogCapture log;
  EXPECT_FALSE(UnpackLzmaFile((dir_ / "absent").c_str(), output_.c_str()));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not open lzma file"});
  EXPECT_FALSE(fs::exists(output_));
  ExpectFails(Bytes{}, "could not open lzma file");
}

TEST_F(UnpackLzmaFileTest, UnwritableOutputFails) {
  const Bytes file = SampleFile(100, 6);
  WriteFile(packed_, PlainContainer(file));
  LogCapture log;
  const std::string output = (dir_ / "no" / "such" / "folder").string();
  EXPECT_FALSE(UnpackLzmaFile(packed_.c_str(), output.c_str()));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not write output file"});
}

Bytes ReadFixture(const std::string& rel) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + rel,
                   std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The size the LZMA2 item of a container declares: the body of encoded executables.
uint32_t DeclaredBody(const Bytes& container) {
  StreamReader reader(container.data(), container.size());
  uint32_t field = 0;
  uint32_t declared = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reader.ReadVarint32(&field));
  EXPECT_EQ(field, static_cast<uint32_t>(DIRECTIVE_DIS_AND_DIFF));
  EXPECT_TRUE(PeekLzma2ItemSize(reader, &declared));
  return declared;
}

// The bounded unpack, on both sides of its bound: the restored size (the plain item's, and
// for encoded executables the diff's new size, which is the restored file's) may reach the
// bound; one byte past it the container is refused with one line before anything is
// decoded (the diff's, before it is applied) or written. The body of encoded executables
// holds their programs beside the diff, so it is larger than the file (about twice as the
// writer packs an executable): it has a bound of its own, four times the file's and 4 KiB.
TEST_F(UnpackLzmaFileTest, BoundedUnpackTakesUpToTheBoundAndRefusesOneBytePast) {
  const Bytes plain_file = SampleFile(1000, 11);
  ProgramPtr pe = MakePeProgram();
  const Bytes program_file = Concat({Assembled(pe.get()), SampleFile(3000, 12)});
  const uint64_t program_size = program_file.size();
  // The diff stored raw holds a difference byte for each copied byte, so that the item
  // is larger than the file it restores.
  const Bytes raw_body = DisAndDiffBody({StoreToBytes(pe.get())},
                                        DiffFromPrograms({pe.get()}, program_file, BYTEDIFF_RAW));
  ASSERT_GT(raw_body.size(), program_size);
  const Bytes raw_container =
      Concat({ContainerHeader(CrcOf(program_file), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(raw_body)});
  // Compressed, the diff and the whole item are smaller than the file: its new size is
  // what decides.
  const Bytes small_body =
      DisAndDiffBody({StoreToBytes(pe.get())}, DiffFromPrograms({pe.get()}, program_file));
  ASSERT_LT(small_body.size(), program_size - 1);
  const Bytes small_container =
      Concat({ContainerHeader(CrcOf(program_file), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(small_body)});
  // A library as the writer packs it: its body is about twice the library.
  const Bytes library = ReadFixture("elf/elf64_x64_libz.so");
  ASSERT_FALSE(library.empty());
  StreamWriter packed;
  ASSERT_TRUE(PackLzmaBuffer(library.data(), library.size(), &packed, true));
  const Bytes library_container(packed.data(), packed.data() + packed.size());
  ASSERT_GT(DeclaredBody(library_container), library.size() * 19 / 10);
  // Bodies of zeros, which are no stream set, at the body's bound for files of 1000 bytes
  // (4 * 1000 + 4096) and one byte past it.
  const auto zeros = [](size_t size) {
    return Concat({ContainerHeader(0, DIRECTIVE_DIS_AND_DIFF), Lzma2Item(Bytes(size, 0))});
  };
  const Bytes body_at_its_bound = zeros(8096);
  const Bytes body_past_its_bound = zeros(8097);

  struct Row {
    const char* name;
    const Bytes* container;
    const Bytes* file;  // null: the unpack fails with error
    uint64_t bound;
    std::string error;
  };
  const Bytes empty;
  const Bytes empty_container = PlainContainer(empty);
  const Bytes plain_container = PlainContainer(plain_file);
  const auto refusal = [](uint64_t declared, uint64_t bound) {
    return "declared size " + std::to_string(declared) + " exceeds the limit of " +
           std::to_string(bound) + " bytes";
  };
  const Row rows[] = {
      {"EmptyFileWithinNothing", &empty_container, &empty, 0, ""},
      {"PlainAtTheBound", &plain_container, &plain_file, 1000, ""},
      {"PlainOneBytePast", &plain_container, nullptr, 999, refusal(1000, 999)},
      {"EncodedAtTheBound", &small_container, &program_file, program_size, ""},
      {"EncodedDiffOneBytePast", &small_container, nullptr, program_size - 1,
       refusal(program_size, program_size - 1)},
      {"EncodedBodyLargerThanTheFileAtTheBound", &raw_container, &program_file, program_size, ""},
      {"EncodedBodyLargerThanTheFileOneBytePast", &raw_container, nullptr, program_size - 1,
       refusal(program_size, program_size - 1)},
      {"WritersLibraryAtTheBound", &library_container, &library, library.size(), ""},
      {"WritersLibraryOneBytePast", &library_container, nullptr, library.size() - 1,
       refusal(library.size(), library.size() - 1)},
      {"BodyAtItsBound", &body_at_its_bound, nullptr, 1000, "could not init dif_and_dis set"},
      {"BodyOneBytePastItsBound", &body_past_its_bound, nullptr, 1000, refusal(8097, 8096)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(packed_, *row.container);
    const Bytes before = {'k', 'e', 'e', 'p'};
    WriteFile(output_, before);
    LogCapture log;
    const bool restored = UnpackLzmaFileWithin(packed_.c_str(), output_.c_str(), row.bound);
    if (row.file) {
      EXPECT_TRUE(restored);
      EXPECT_TRUE(log.Errors().empty());
      EXPECT_EQ(ReadFile(output_), *row.file);
    } else {
      EXPECT_FALSE(restored);
      EXPECT_EQ(log.Errors(), std::vector<std::string>{row.error});
      EXPECT_EQ(ReadFile(output_), before);
    }
  }
}

struct BrokenCase {
  const char* name;
  Bytes (*make)();
  const char* error;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

const Bytes kFile = SampleFile(2000, 7);

Bytes DisAndDiff(const Bytes& body) {
  return Concat({ContainerHeader(CrcOf(kFile), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(body)});
}

const BrokenCase kBroken[] = {
    {"OnlyTheMagic",
     [] {
       return Bytes{0xE9, 0xAE, 0xA8, 0x3F};
     },
     "could not read lzma header"},
    {"DirectiveCutOff", [] { return Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x00, 0x81}; },
     "could not read lzma header"},
    {"WrongMagic",
     [] {
       return Concat({ContainerHeader(0, 1, 0x7EA1768), Lzma2Item(kFile)});
     },
     "not lzma file"},
    {"DirectiveZero",
     [] {
       return Concat({ContainerHeader(CrcOf(kFile), 0), Lzma2Item(kFile)});
     },
     "Unknown preprocessing dirrective"},
    {"DirectiveThree",
     [] {
       return Concat({ContainerHeader(CrcOf(kFile), 3), Lzma2Item(kFile)});
     },
     "Unknown preprocessing dirrective"},
    {"PlainPayloadCutOff",
     [] {
       Bytes c = PlainContainer(kFile);
       c.resize(c.size() - 20);
       return c;
     },
     "could not decompress file"},
    {"PlainPayloadMissing", [] { return ContainerHeader(CrcOf(kFile), 1); },
     "could not decompress file"},
    {"WrongCrc",
     [] {
       return Concat({ContainerHeader(CrcOf(kFile) ^ 1, 1), Lzma2Item(kFile)});
     },
     "crc mismatch"},
    {"DisAndDiffPayloadCutOff",
     [] {
       return Concat({ContainerHeader(0, 2), Bytes{0x18, 0x05, 0x00}});
     },
     "could not decompress file"},
    {"DisAndDiffBodyNoSet",
     [] {
       return DisAndDiff(Bytes{1, 2, 3});
     },
     "could not init dif_and_dis set"},
    {"DisAndDiffOneStream", [] { return DisAndDiff(FlattenedSet({Bytes{}})); },
     "dis_and_diff too small"},
    {"DisAndDiffNoStream", [] { return DisAndDiff(FlattenedSet({})); }, "dis_and_diff too small"},
    {"ProgramNotASet",
     [] {
       return DisAndDiff(FlattenedSet({Bytes{9, 9}, Bytes{}}));
     },
     "could not init program_source set"},
    {"ProgramOfSevenStreams",
     [] {
       std::vector<Bytes> seven = StoredStreams(ProgramLists{});
       seven.resize(7);
       return DisAndDiff(FlattenedSet({FlattenedSet(seven), Bytes{}}));
     },
     "could not read encoded program"},
    {"ProgramWithALeftOverByte",
     [] {
       ProgramLists lists;
       lists.copy_bytes = {0x42};
       return DisAndDiff(FlattenedSet({FlattenedSet(StoredStreams(lists)), Bytes{}}));
     },
     "could not assemble program"},
    {"DiffMissing",
     [] {
       return DisAndDiff(FlattenedSet({FlattenedSet(StoredStreams(ProgramLists{})), Bytes{}}));
     },
     "could not apply diff"},
    {"DiffWithBadMethod",
     [] {
       return DisAndDiff(
           FlattenedSet({FlattenedSet(StoredStreams(ProgramLists{})), Bytes{7, 0x10}}));
     },
     "could not apply diff"},
};

class UnpackLzmaFileBrokenTest : public UnpackLzmaFileTest,
                                 public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(UnpackLzmaFileBrokenTest, FailsWithItsTextAndWritesNothing) {
  ExpectFails(GetParam().make(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Broken, UnpackLzmaFileBrokenTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a valid container fails cleanly (or, for the prefixes that still hold
// the whole payload, restores the file).
TEST(UnpackLzmaBufferTest, EveryTruncationFailsCleanly) {
  ProgramPtr pe = MakePeProgram();
  ProgramPtr arm = MakeArmProgram();
  const Bytes file = Concat({Assembled(pe.get()), Assembled(arm.get()), SampleFile(300, 8)});
  const Bytes container = DisAndDiffContainer({pe.get(), arm.get()}, file);
  LogCapture log;
  for (size_t n = 0; n < container.size(); ++n) {
    const Bytes prefix(container.begin(), container.begin() + n);
    StreamWriter out;
    if (UnpackLzmaBuffer(prefix.data(), prefix.size(), &out)) {
      EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), file) << n;
    }
  }
  StreamWriter out;
  ASSERT_TRUE(UnpackLzmaBuffer(container.data(), container.size(), &out));
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), file);
}

}  // namespace
}  // namespace kvpatch
