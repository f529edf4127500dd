// Patches of a few kilobytes whose transform lists name millions of transforms and are
// wrong. Each fails with the status of its list, and what the call holds stays within the
// bound of a call on its small old file, because nothing is built for the transforms
// before the whole list has been checked. Counted through operator new, so this is a
// program of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "allocation_counter.h"
#include "ensemble.h"
#include "ensemble_builder.h"
#include "temp_folder.h"

namespace {

using namespace kvpatch;
using namespace ensemble_test;

constexpr uint32_t kTransforms = 4000000;
constexpr uint64_t kMemoryBound = uint64_t{64} << 20;

const Bytes& OldFile() {
  static const Bytes old_file(1000, 0x5A);
  return old_file;
}

// The count and that many one-byte kinds (1).
Bytes CountAndKinds() { return Concat({Varints({kTransforms}), Bytes(kTransforms, 1)}); }

// Every element the same range, each parameter its shortest varint.
Bytes Parameters(uint32_t offset, uint32_t length) {
  const Bytes one = Varints({offset, length});
  Bytes all;
  all.reserve(one.size() * kTransforms);
  for (uint32_t i = 0; i < kTransforms; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

struct CraftedList {
  const char* name;
  std::function<Bytes()> list;
  EngineStatus expected;
};

const CraftedList kLists[] = {
    {"KindsWithoutParameters", [] { return CountAndKinds(); }, STATUS_BAD_ELEMENT_RANGE},
    {"ParametersOneByteShort",
     [] {
       Bytes list = Concat({CountAndKinds(), Parameters(0, 0)});
       list.pop_back();
       return list;
     },
     STATUS_BAD_ELEMENT_RANGE},
    {"LastKindUnknown",
     [] {
       Bytes list = Concat({CountAndKinds(), Parameters(0, 0)});
       list[Varints({kTransforms}).size() + kTransforms - 1] = 8;
       return list;
     },
     STATUS_BAD_HEADER},
    // Each element the whole old file: the third passes twice the old file.
    {"ElementsCoverMoreThanTwiceTheOldFile",
     [] {
       return Concat({CountAndKinds(), Parameters(0, 1000)});
     },
     STATUS_BAD_ELEMENT_RANGE},
    {"OneByteLeftOver",
     [] {
       return Concat({CountAndKinds(), Parameters(0, 0), Bytes{0}});
     },
     STATUS_BAD_HEADER},
};

void PrintTo(const CraftedList& list, std::ostream* os) { *os << list.name; }

class EnsembleCraftedList : public ::testing::TestWithParam<CraftedList> {};

TEST_P(EnsembleCraftedList, FailsWithItsStatusWithinTheOldFilesBound) {
  kvpatch::EnsemblePatchHeader header;
  header.source_crc = Crc(OldFile());
  kvpatch::StreamWriter header_bytes;
  ASSERT_TRUE(WriteEnsemblePatchHeader(header, &header_bytes));
  const Bytes patch = Concat({ToBytes(header_bytes), Lzma2Item(FlatSet({GetParam().list()}))});
  ASSERT_LT(patch.size(), 16u << 10) << "not a patch of a few kilobytes";

  TempFolder dir;
  ASSERT_TRUE(dir.Write("old", OldFile()));
  ASSERT_TRUE(dir.Write("patch", patch));
  allocation_counter::ResetPeak();
  const uint64_t before = allocation_counter::HeldBytes();
  EXPECT_EQ(ApplyEnsembleFiles(dir.Path("old").c_str(), dir.Path("patch").c_str(),
                               dir.Path("new").c_str()),
            GetParam().expected);
  const uint64_t peak = allocation_counter::PeakBytes() - before;
  EXPECT_LT(peak, kMemoryBound) << "a patch of " << patch.size() << " bytes held " << peak
                                << " bytes";
  EXPECT_FALSE(Exists(dir.Path("new")));
}

INSTANTIATE_TEST_SUITE_P(Lists, EnsembleCraftedList, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<CraftedList>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
