// Stream sets from hostile bytes: a flattened set, the sets nested in it, and the streams'
// varints. Nothing may read outside the input, and whatever parses must survive being
// written out again and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "streams.h"

using namespace kvpatch;

namespace {

const uint8_t* g_begin;
const uint8_t* g_end;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every reader the sets hand out must lie inside the input.
void CheckInside(StreamReaderSet& set) {
  for (uint64_t i = 0; i < set.count(); ++i) {
    const StreamReader* r = set.stream(i);
    if (r->Start() == nullptr) continue;  // never set
    Check(r->Start() >= g_begin && r->End() <= g_end && r->Start() <= r->Current() &&
          r->Current() <= r->End());
  }
}

// Reads the streams the way the formats do: varints, and lengths taken from the input.
void Consume(StreamReader r) {
  uint8_t scratch[64];
  for (int steps = 0; steps < 64 && !r.Empty(); ++steps) {
    uint32_t value;
    if (!r.ReadVarint32(&value)) {
      Check(r.Skip(1));
      continue;
    }
    const uint64_t before = r.Remaining();
    StreamReader sub;
    switch (value % 4) {
      case 0:
        if (r.Read(scratch, value % sizeof scratch))
          Check(r.Remaining() + value % sizeof scratch == before);
        break;
      case 1:
        if (!r.Skip(value)) Check(r.Remaining() == before);
        break;
      case 2:
        if (r.ReadSubstream(value, &sub)) Check(sub.Remaining() == value);
        break;
      default:
        if (r.ShareSubstream(value / 2, value, &sub)) Check(sub.End() <= r.End());
        Check(r.Remaining() == before);
        break;
    }
  }
}

// Writes the set out again and checks that it reads back with the same stream contents.
void RoundTrip(StreamReaderSet& set) {
  StreamWriterSet writers;
  Check(writers.Init(set.count()));
  for (uint64_t i = 0; i < set.count(); ++i) {
    const StreamReader* r = set.stream(i);
    Check(writers.stream(i)->Write(r->Current(), r->Remaining()));
  }
  StreamWriter flat;
  Check(writers.CopyTo(&flat));
  StreamReaderSet back;
  Check(back.Parse(flat.data(), flat.size()));
  Check(back.count() == set.count());
  for (uint64_t i = 0; i < set.count(); ++i) {
    const uint64_t n = set.stream(i)->Remaining();
    Check(back.stream(i)->Remaining() == n);
    if (n != 0) Check(std::memcmp(back.stream(i)->Current(), set.stream(i)->Current(), n) == 0);
  }
}

// Reads nested sets one after another until one fails or the outer set is used up.
void ReadNested(StreamReaderSet& outer, int depth) {
  for (int round = 0; round < 8 && !outer.Empty(); ++round) {
    StreamReaderSet inner;
    if (!outer.ReadSet(&inner)) return;
    CheckInside(outer);
    CheckInside(inner);
    for (uint64_t i = 0; i < inner.count(); ++i) Consume(*inner.stream(i));
    if (depth < 2) ReadNested(inner, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_begin = data;
  g_end = data + size;

  StreamReaderSet set;
  if (set.Parse(data, size)) {
    CheckInside(set);
    RoundTrip(set);
    for (uint64_t i = 0; i < set.count(); ++i) Consume(*set.stream(i));
    ReadNested(set, 0);
  } else {
    Check(set.count() <= kStreamsPerSet);
  }

  // The same bytes as the streams of an outer set, so that nested sets are reached
  // without a valid flattened header in front.
  StreamReaderSet raw;
  for (uint64_t i = 0; i < raw.count(); ++i) raw.stream(i)->Init(data, size);
  ReadNested(raw, 0);
  return 0;
}
