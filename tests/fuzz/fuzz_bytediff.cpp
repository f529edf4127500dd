// Byte diffs from hostile bytes. The first byte holds the header flag (bit 0), the second
// the length of the old data that follows; the rest is the diff. Nothing may read outside
// the input, and a diff that applies must produce exactly the size it declares.
//
// Short inputs also take the other direction: a diff written from the old data to the
// rest of the input must rebuild it exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytediff.h"

using namespace kvpatch;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The diff's declared new size, read the way the applier reads it.
bool DeclaredSize(StreamReader patch, bool header, uint32_t* size) {
  uint8_t skip[kByteDiffMagicSize];
  uint32_t crc;
  uint8_t method;
  if (header && (!patch.Read(skip, sizeof skip) || !patch.ReadVarint32(&crc))) return false;
  return patch.Read(&method, 1) && patch.ReadVarint32(size);
}

void ApplyOnce(const uint8_t* oldData, size_t oldSize, const uint8_t* patch, size_t patchSize,
               bool header) {
  const StreamReader oldReader(oldData, oldSize);
  StreamReader patchReader(patch, patchSize);
  StreamWriter out;
  if (ApplyByteDiff(oldReader, &patchReader, &out, header)) {
    uint32_t declared = 0;
    Check(DeclaredSize(StreamReader(patch, patchSize), header, &declared));
    Check(out.size() == declared);
    Check(patchReader.Current() >= patch && patchReader.End() == patch + patchSize);
  }
  Check(oldReader.Current() == oldData);
}

void RoundTrip(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
               bool header) {
  StreamReader oldReader(oldData, oldSize);
  StreamReader newReader(newData, newSize);
  StreamWriter diff;
  Check(CreateByteDiff(&oldReader, &newReader, &diff, header, BYTEDIFF_RAW));
  StreamReader patch;
  patch.Init(diff);
  StreamWriter rebuilt;
  Check(ApplyByteDiff(StreamReader(oldData, oldSize), &patch, &rebuilt, header));
  Check(patch.Empty());
  Check(rebuilt.size() == newSize &&
        (newSize == 0 || std::memcmp(rebuilt.data(), newData, newSize) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    ApplyOnce(nullptr, 0, data, size, false);
    return 0;
  }
  const bool header = (data[0] & 1) != 0;
  const size_t oldSize = std::min<size_t>(data[1], size - 2);
  const uint8_t* oldData = data + 2;
  const uint8_t* patch = oldData + oldSize;
  const size_t patchSize = size - 2 - oldSize;
  ApplyOnce(oldData, oldSize, patch, patchSize, header);
  // The same diff against empty old data, which has no address at all.
  ApplyOnce(nullptr, 0, patch, patchSize, header);
  if (size <= 4096) RoundTrip(oldData, oldSize, patch, patchSize, header);
  return 0;
}
