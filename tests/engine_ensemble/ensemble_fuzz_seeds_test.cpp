// The seeds of the ensemble patch fuzz target: made here from the fixtures and small
// hand-built programs, each checked to apply (or, for a crafted one, to fail with its
// status) through the target's own input format. With
// KV_ENSEMBLE_SEED_DIR set, the seeds are also written to that folder (to refresh
// tests/fuzz/corpus/ensemble_patch).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ensemble.h"
#include "ensemble_builder.h"
#include "ensemble_fuzz_input.h"
#include "program_lists.h"

namespace {

using namespace kvpatch;
using namespace ensemble_test;
using kvpatch::testing_support::FlattenedSet;
using kvpatch::testing_support::ProgramLists;
using kvpatch::testing_support::StoredStreams;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Small programs that use every op of the assembler once or more.
Bytes Program(uint32_t relocs_op) {
  ProgramLists p;
  p.image_base = 0x400000;
  p.origins = {0x1000, 0x2000};
  p.ops = {ENC_ORIGIN, ENC_COPY,   ENC_REL32, ENC_ABS32, ENC_COPY1,
           relocs_op,  ENC_ORIGIN, ENC_ABS32, ENC_COPY1};
  p.copy_counts = {3};
  p.copy_bytes = Text("abcde");
  p.rel32_indexes = {0};
  p.rel32_rvas = {0x1100};
  p.abs32_indexes = {0, 1};
  p.abs32_rvas = {0x1200, 0x2040};
  return FlattenedSet(StoredStreams(p));
}

Bytes ArmProgram() {
  ProgramLists p;
  p.origins = {0x8000};
  // One branch of each kind (bits 12 to 15: the kind plus 1), then the ARM relocations.
  p.ops = {ENC_ORIGIN,         0x10D0,   0x20E0, 0x30EA, 0x4407, 0x5003, ENC_ABS32,
           ENC_ELF_ARM_RELOCS, ENC_COPY1};
  p.copy_bytes = Text("z");
  p.rel32_indexes = {0, 1, 2, 3, 4};
  p.rel32_rvas = {0x8010, 0x8100, 0x9000, 0x7000, 0x8400};
  p.abs32_indexes = {0};
  p.abs32_rvas = {0x8800};
  return FlattenedSet(StoredStreams(p));
}

struct Seed {
  std::string name;
  Bytes input;
  EngineStatus expected = STATUS_OK;
};

// A patch of the fixed old file whose new file is a small piece of what the applier
// rebuilds, so that the output diff stays small.
bool MakeBody(const std::vector<Element>& elements, EnsembleParts* parts, Bytes* new_file) {
  const Bytes& old_file = ensemble_fuzz::OldFile();
  if (!Make(old_file, Bytes(), elements, parts)) return false;
  const Bytes& reformed = parts->reformed;
  *new_file = Text("the new release: ");
  new_file->insert(new_file->end(), reformed.end() - std::min<size_t>(reformed.size(), 300),
                   reformed.end());
  return Make(old_file, *new_file, elements, parts);
}

std::vector<Seed> Seeds() {
  const Bytes& old_file = ensemble_fuzz::OldFile();
  const uint32_t x86 = static_cast<uint32_t>(Fixture(ensemble_fuzz::kOldFileParts[0]).size());
  const uint32_t arm = static_cast<uint32_t>(Fixture(ensemble_fuzz::kOldFileParts[1]).size());
  const uint32_t macho = static_cast<uint32_t>(Fixture(ensemble_fuzz::kOldFileParts[2]).size());
  const uint32_t x64 = static_cast<uint32_t>(Fixture(ensemble_fuzz::kOldFileParts[3]).size());
  EXPECT_EQ(size_t{x86} + arm + macho + x64, old_file.size());

  static const Bytes elf = Program(ENC_ELF_RELOCS);
  static const Bytes pe = Program(ENC_PE_RELOCS);
  static const Bytes pe64 = Program(ENC_PE64_RELOCS);
  static const Bytes arm_program = ArmProgram();

  struct Recipe {
    std::string name;
    std::vector<Element> elements;
  };
  const Recipe recipes[] = {
      {"no-elements", {}},
      // Real elements with identity element diffs: the programs the readers make.
      {"identity-elf32-x86", {{EXE_ELF_32_X86, 0, x86}}},
      {"identity-elf32-arm", {{ELF_32_ARM, x86, arm}}},
      {"identity-macho64", {{MACHO_X64, x86 + arm, macho}}},
      {"identity-elf64-x64", {{ELF_64_X64, x86 + arm + macho, x64}}},
      // Real elements corrected into small programs that use every op.
      {"four-elements-small-programs",
       {{EXE_ELF_32_X86, 0, x86, nullptr, &elf},
        {ELF_32_ARM, x86, arm, nullptr, &arm_program},
        {MACHO_X64, x86 + arm, macho, nullptr, &pe},
        {ELF_64_X64, x86 + arm + macho, x64, nullptr, &pe64}}},
      {"overlapping-elements",
       {{EXE_ELF_32_X86, 0, x86 + arm, nullptr, &elf}, {ELF_32_ARM, x86, arm, nullptr, &pe}}},
  };

  std::vector<Seed> seeds;
  for (const Recipe& r : recipes) {
    EnsembleParts parts;
    Bytes new_file;
    EXPECT_TRUE(MakeBody(r.elements, &parts, &new_file)) << r.name;
    seeds.push_back(
        {"body-" + r.name, ensemble_fuzz::BodyInput(parts.Body(), parts.header.target_crc,
                                                    parts.header.size_prediction)});
    // The same patch whole, with its body compressed, for the header and item checks.
    if (r.name == "no-elements" || r.name == "four-elements-small-programs") {
      Bytes raw{ensemble_fuzz::kModeRawPatch};
      const Bytes whole = parts.Serialize();
      raw.insert(raw.end(), whole.begin(), whole.end());
      seeds.push_back({"raw-" + r.name, raw});
    }
  }
  // Thousands of transforms in a few kilobytes, as many as the old file allows, and no
  // parameters for them: from here the fuzzer reaches lists whose count, kinds and
  // parameters disagree late in the list.
  const uint64_t bound = MaxTransformCount(old_file.size());
  const Bytes many = Concat({Varints({static_cast<uint32_t>(bound)}), Bytes(bound, WIN_32_X86)});
  seeds.push_back({"body-many-transforms-without-parameters",
                   ensemble_fuzz::BodyInput(FlatSet({many}), 0, 0), STATUS_BAD_ELEMENT_RANGE});
  // Empty elements, right in every way but their number, on both sides of the count's
  // bound: at it the list is taken and the missing parameter diff fails; one more is
  // refused for its count.
  seeds.push_back({"body-empty-elements-at-the-count-bound",
                   ensemble_fuzz::BodyInput(FlatSet({EmptyElements(bound)}), 0, 0), STATUS_FAILED});
  seeds.push_back({"body-empty-elements-past-the-count-bound",
                   ensemble_fuzz::BodyInput(FlatSet({EmptyElements(bound + 1)}), 0, 0),
                   STATUS_BAD_HEADER});
  return seeds;
}

TEST(EnsembleFuzzSeeds, ApplyThroughTheTargetsInputFormat) {
  ASSERT_FALSE(ensemble_fuzz::OldFile().empty());
  const char* folder = std::getenv("KV_ENSEMBLE_SEED_DIR");
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    ensemble_fuzz::Bytes patch;
    ASSERT_TRUE(ensemble_fuzz::PatchOf(seed.input.data(), seed.input.size(), &patch));
    StreamReader reader(patch.data(), patch.size());
    StreamWriter output;
    const Bytes& old_file = ensemble_fuzz::OldFile();
    EXPECT_EQ(ApplyEnsembleStreams(old_file.data(), old_file.size(), &reader, &output),
              seed.expected);
    if (folder != nullptr && *folder != '\0') {
      std::ofstream out(std::string(folder) + "/seed-" + seed.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.input.data()),
                static_cast<std::streamsize>(seed.input.size()));
    }
  }
}

}  // namespace
