#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bytediff.h"
#include "crc.h"
#include "log.h"
#include "lzmaioout_create.h"
#include "suffix_array.h"

namespace kvpatch {
namespace {

void LogError(const char* text) { korlog::WriteLog(text, korlog::ERROR, std::string(), 0); }

constexpr uint64_t kMaxInput = uint64_t{1} << 31;
// A match this long ends the scan for a better one even when the old bytes at the previous
// offset agree almost as well: past this length a better match gains little and the scan
// over it costs much.
constexpr int32_t kLongMatch = 10240;

// The number of leading bytes where a and b agree, at most limit. Eight bytes at a time:
// matches in executables run long, and a library memcmp that sanitizers check over its
// whole length would make the search quadratic in their builds.
int32_t CommonPrefix(const uint8_t* a, const uint8_t* b, int32_t limit) {
  int32_t i = 0;
  for (; limit - i >= 8; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const uint64_t d = x ^ y;
      // The lowest set bit belongs to the first differing byte on a little-endian machine.
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return i + (__builtin_ctzll(d) >> 3);
      break;
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

int32_t MatchLength(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
  return CommonPrefix(a, b, std::min(aLength, bLength));
}

// memcmp's sign over the first n bytes, as unsigned bytes.
int CompareBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  const int32_t same = CommonPrefix(a, b, n);
  if (same == n) return 0;
  return a[same] < b[same] ? -1 : 1;
}

// The longest match of newData[0, m) among the old suffixes, by bisection over the index
// (whose entry 0 is the empty suffix). A tie goes to the upper bound.
void Search(const int32_t* index, const uint8_t* oldData, int32_t oldSize, const uint8_t* newData,
            int32_t m, int32_t* position, int32_t* length) {
  int32_t st = 0;
  int32_t en = oldSize;
  while (en - st >= 2) {
    const int32_t x = st + (en - st) / 2;
    const int32_t compared = std::min(oldSize - index[x], m);
    if (CompareBytes(oldData + index[x], newData, compared) < 0)
      st = x;
    else
      en = x;
  }
  const int32_t a = MatchLength(oldData + index[st], oldSize - index[st], newData, m);
  const int32_t b = MatchLength(oldData + index[en], oldSize - index[en], newData, m);
  if (a > b) {
    *length = a;
    *position = index[st];
  } else {
    *length = b;
    *position = index[en];
  }
}

struct ScanOutput {
  StreamWriter* control;
  uint8_t* diff;
  uint8_t* extra;
  int32_t diffLength = 0;
  int32_t extraLength = 0;
};

// The matching scan: finds approximate matches of the new data in the old data and emits
// one control entry for each, with its diff and extra bytes. Scores are kept in 64 bits
// (2s - i can pass 2^31 on long runs).
bool Scan(const int32_t* index, const uint8_t* oldData, int32_t oldSize, const uint8_t* newData,
          int32_t newSize, ScanOutput* out) {
  int32_t scan = 0, len = 0, pos = 0;
  int32_t lastScan = 0, lastPos = 0, lastOffset = 0;
  while (scan < newSize) {
    int32_t oldScore = 0;
    scan += len;
    int32_t scsc = scan;
    while (scan < newSize) {
      Search(index, oldData, oldSize, newData + scan, newSize - scan, &pos, &len);
      for (; scsc < scan + len; ++scsc)
        if (scsc + lastOffset < oldSize && oldData[scsc + lastOffset] == newData[scsc]) ++oldScore;
      if ((len == oldScore && len != 0) || len > oldScore + 8 ||
          (len > kLongMatch && len > oldScore))
        break;
      if (scan + lastOffset < oldSize && oldData[scan + lastOffset] == newData[scan]) --oldScore;
      ++scan;
    }
    if (len == oldScore && scan != newSize) continue;

    // Extend the previous match forwards and this one backwards, as far as they still
    // agree on more than half of the bytes.
    int32_t lenf = 0;
    {
      int64_t s = 0, best = 0;
      for (int32_t i = 1; lastScan + i - 1 < scan && lastPos + i - 1 < oldSize; ++i) {
        if (oldData[lastPos + i - 1] == newData[lastScan + i - 1]) ++s;
        if (2 * s - i > 2 * best - lenf) {
          best = s;
          lenf = i;
        }
      }
    }
    int32_t lenb = 0;
    if (scan < newSize) {
      int64_t s = 0, best = 0;
      for (int32_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (oldData[pos - i] == newData[scan - i]) ++s;
        if (2 * s - i > 2 * best - lenb) {
          best = s;
          lenb = i;
        }
      }
    }
    // Where the two extensions overlap, split them where the agreement is best.
    if (lastScan + lenf > scan - lenb) {
      const int32_t overlap = (lastScan + lenf) - (scan - lenb);
      int64_t s = 0, best = 0;
      int32_t lens = 0;
      for (int32_t i = 0; i < overlap; ++i) {
        if (newData[lastScan + lenf - overlap + i] == oldData[lastPos + lenf - overlap + i]) ++s;
        if (newData[scan - lenb + i] == oldData[pos - lenb + i]) --s;
        if (s > best) {
          best = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }

    for (int32_t i = 0; i < lenf; ++i)
      out->diff[out->diffLength + i] =
          static_cast<uint8_t>(newData[lastScan + i] - oldData[lastPos + i]);
    const int32_t extra = (scan - lenb) - (lastScan + lenf);
    if (extra > 0)
      std::memcpy(out->extra + out->extraLength, newData + lastScan + lenf,
                  static_cast<size_t>(extra));

    if (!out->control->WriteVarint32Signed(lenf) || !out->control->WriteVarint32Signed(extra) ||
        !out->control->WriteVarint32Signed((pos - lenb) - (lastPos + lenf)))
      return false;

    out->diffLength += lenf;
    out->extraLength += extra;
    lastScan = scan - lenb;
    lastPos = pos - lenb;
    lastOffset = pos - scan;
  }
  return true;
}

}  // namespace

bool CreateByteDiff(StreamReader* oldReader, StreamReader* newReader, StreamWriter* output,
                    bool header, ByteDiffMethod method) {
  if (method > BYTEDIFF_LZMA2_ALL) return false;
  const uint8_t* oldData = oldReader->Current();
  const uint64_t oldLength = oldReader->Remaining();
  const uint8_t* newData = newReader->Current();
  const uint64_t newLength = newReader->Remaining();
  const uint32_t crc =
      newLength == 0 ? 0xFFFFFFFFu : ComputeCrc32(newData, static_cast<size_t>(newLength));

  if (oldLength >= kMaxInput) {
    LogError(" old stream too large");
    return false;
  }
  if (!oldReader->Skip(oldLength)) {
    LogError("error in old_stream size");
    return false;
  }
  const int32_t oldSize = static_cast<int32_t>(oldLength);
  std::unique_ptr<int32_t[]> index(new (std::nothrow) int32_t[static_cast<size_t>(oldSize) + 1]);
  if (!index) return false;
  index[0] = oldSize;
  // Empty old data has only the empty suffix; the suffix sort is not asked about a text
  // that may not even have an address.
  if (oldSize > 0 && BuildSuffixArray(oldData, index.get() + 1, oldSize) < 0) return false;

  if (newLength >= kMaxInput) {
    LogError(" new stream too large");
    return false;
  }
  if (!newReader->Skip(newLength)) {
    LogError("error in new_stream size");
    return false;
  }
  const int32_t newSize = static_cast<int32_t>(newLength);

  // The blocks never outgrow the new data; they are filled in place and cut to size.
  StreamWriter control, diffBlock, extraBlock;
  if (!diffBlock.Resize(static_cast<uint64_t>(newSize) + 1, 0) ||
      !extraBlock.Resize(static_cast<uint64_t>(newSize) + 1, 0))
    return false;
  ScanOutput scanOut;
  scanOut.control = &control;
  scanOut.diff = diffBlock.data();
  scanOut.extra = extraBlock.data();
  if (!Scan(index.get(), oldData, oldSize, newData, newSize, &scanOut)) return false;
  index.reset();
  if (!diffBlock.Resize(static_cast<uint64_t>(scanOut.diffLength), 0) ||
      !extraBlock.Resize(static_cast<uint64_t>(scanOut.extraLength), 0))
    return false;

  if (method == BYTEDIFF_LZMA2_EACH) {
    StreamWriter packedControl, packedDiff, packedExtra;
    StreamReader controlReader;
    controlReader.Init(control);
    if (!EncodeLzma2ItemFromStream(&controlReader, &packedControl)) return false;
    control.Release();
    if (!EncodeLzma2ItemFromMemory(diffBlock.data(), diffBlock.size(), &packedDiff) ||
        !EncodeLzma2ItemFromMemory(extraBlock.data(), extraBlock.size(), &packedExtra))
      return false;
    diffBlock.Release();
    extraBlock.Release();
    if (!control.Append(&packedControl) || !diffBlock.Append(&packedDiff) ||
        !extraBlock.Append(&packedExtra))
      return false;
  }

  if (header && (!output->Write(kByteDiffMagic, kByteDiffMagicSize) || !output->WriteVarint32(crc)))
    return false;
  const uint8_t methodByte = method;
  if (!output->Write(&methodByte, 1) || !output->WriteSizeVarint32(static_cast<uint64_t>(newSize)))
    return false;

  StreamWriter body;
  StreamWriter* target = method == BYTEDIFF_LZMA2_ALL ? &body : output;
  if (method != BYTEDIFF_LZMA2_EACH &&
      (!target->WriteSizeVarint32(control.size()) || !target->WriteSizeVarint32(diffBlock.size()) ||
       !target->WriteSizeVarint32(extraBlock.size())))
    return false;
  if (!target->Append(&control) || !target->Append(&diffBlock) || !target->Append(&extraBlock))
    return false;

  if (method == BYTEDIFF_LZMA2_ALL) {
    StreamReader bodyReader;
    bodyReader.Init(body);
    if (!EncodeLzma2ItemFromStream(&bodyReader, output)) return false;
  }
  return true;
}

}  // namespace kvpatch
