// Patches of a few kilobytes whose transform lists name millions of transforms and are
// wrong. Each fails with the status of its list, and what the call holds stays within the
// bound of a call on its old file, because nothing is built for the transforms before the
// whole list has been checked, and a list may name no more transforms than its old file
// allows. Counted through operator new, so this is a program of its own.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "allocation_counter.h"
#include "crc.h"
#include "ensemble.h"
#include "ensemble_builder.h"

namespace {

using namespace kvpatch;
using namespace ensemble_test;

constexpr uint32_t kTransforms = 4000000;
constexpr uint64_t kMemoryBound = uint64_t{64} << 20;
constexpr uint64_t kSmallOldFile = 1000;
// An old file that admits kTransforms transforms, so that a list of that many is refused
// for a fault late in it, not for its count.
constexpr uint64_t kLargeOldFile = uint64_t{256} << 20;
static_assert(MaxTransformCount(kLargeOldFile) >= kTransforms);

// An old file of zero bytes that costs no memory: a read-only anonymous mapping, whose
// pages all read as the system's one zero page.
class ZeroFile {
 public:
  explicit ZeroFile(uint64_t size) : size_(size) {
    void* p =
        ::mmap(nullptr, Mapped(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
  }
  ~ZeroFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), Mapped());
  }
  ZeroFile(const ZeroFile&) = delete;
  ZeroFile& operator=(const ZeroFile&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  size_t Mapped() const { return size_ == 0 ? 1 : static_cast<size_t>(size_); }
  const uint8_t* data_ = nullptr;
  uint64_t size_;
};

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
  uint64_t old_size;
  std::function<Bytes()> list;
  EngineStatus expected;
};

const CraftedList kLists[] = {
    {"KindsWithoutParameters", kLargeOldFile, [] { return CountAndKinds(); },
     STATUS_BAD_ELEMENT_RANGE},
    {"ParametersOneByteShort", kLargeOldFile,
     [] {
       Bytes list = Concat({CountAndKinds(), Parameters(0, 0)});
       list.pop_back();
       return list;
     },
     STATUS_BAD_ELEMENT_RANGE},
    {"LastKindUnknown", kLargeOldFile,
     [] {
       Bytes list = Concat({CountAndKinds(), Parameters(0, 0)});
       list[Varints({kTransforms}).size() + kTransforms - 1] = 8;
       return list;
     },
     STATUS_BAD_HEADER},
    // Each element the whole old file: the third passes twice the old file.
    {"ElementsCoverMoreThanTwiceTheOldFile", kLargeOldFile,
     [] {
       return Concat({CountAndKinds(), Parameters(0, static_cast<uint32_t>(kLargeOldFile))});
     },
     STATUS_BAD_ELEMENT_RANGE},
    {"OneByteLeftOver", kLargeOldFile,
     [] {
       return Concat({CountAndKinds(), Parameters(0, 0), Bytes{0}});
     },
     STATUS_BAD_HEADER},
    // Right in every other way, a list of more transforms than the old file allows is
    // refused for its count: 20 million empty elements pack into 8,838 bytes. At the
    // bound, the list is taken and the patch fails later, at its missing parameter diff.
    {"TwentyMillionEmptyElements", kSmallOldFile, [] { return EmptyElements(20000000); },
     STATUS_BAD_HEADER},
    {"EmptyElementsAtTheBound", kSmallOldFile,
     [] { return EmptyElements(MaxTransformCount(kSmallOldFile)); }, STATUS_FAILED},
};

void PrintTo(const CraftedList& list, std::ostream* os) { *os << list.name; }

class EnsembleCraftedList : public ::testing::TestWithParam<CraftedList> {};

TEST_P(EnsembleCraftedList, FailsWithItsStatusWithinTheOldFilesBound) {
  const ZeroFile old_file(GetParam().old_size);
  ASSERT_NE(old_file.data(), nullptr);
  kvpatch::EnsemblePatchHeader header;
  header.source_crc = ComputeCrc32(old_file.data(), static_cast<size_t>(old_file.size()));
  kvpatch::StreamWriter header_bytes;
  ASSERT_TRUE(WriteEnsemblePatchHeader(header, &header_bytes));
  const Bytes patch = Concat({ToBytes(header_bytes), Lzma2Item(FlatSet({GetParam().list()}))});
  ASSERT_LT(patch.size(), 16u << 10) << "not a patch of a few kilobytes";

  allocation_counter::ResetPeak();
  const uint64_t before = allocation_counter::HeldBytes();
  {
    StreamReader reader(patch.data(), patch.size());
    StreamWriter output;
    EXPECT_EQ(ApplyEnsembleStreams(old_file.data(), old_file.size(), &reader, &output),
              GetParam().expected);
  }
  const uint64_t peak = allocation_counter::PeakBytes() - before;
  EXPECT_LT(peak, kMemoryBound) << "a patch of " << patch.size() << " bytes held " << peak
                                << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Lists, EnsembleCraftedList, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<CraftedList>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
