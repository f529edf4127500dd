#include "streams.h"

#include "log.h"

namespace kvpatch {

const uint8_t* ParseVarint32(const uint8_t* position, const uint8_t* end, uint32_t* value) {
  uint32_t result = 0;
  for (size_t i = 0; i < kMaxVarint32Bytes; ++i) {
    if (position == end) return nullptr;
    const uint8_t byte = *position++;
    // Shifted within 32 bits: the fifth byte's bits 4 to 6 fall off the top.
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return position;
    }
  }
  return nullptr;  // the fifth byte promised a sixth
}

size_t EncodeVarint32(uint32_t value, uint8_t out[kMaxVarint32Bytes]) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// StreamWriter ---------------------------------------------------------------------------

bool StreamWriter::WriteVarint32(uint32_t value) {
  uint8_t bytes[kMaxVarint32Bytes];
  return Append(bytes, EncodeVarint32(value, bytes));
}

bool StreamWriter::WriteVarint32Signed(int32_t value) { return WriteVarint32(ZigzagEncode(value)); }

bool StreamWriter::WriteSizeVarint32(uint64_t value) {
  const uint32_t narrowed_value = static_cast<uint32_t>(value);
  KORLOG_ASSERT_AT(value == narrowed_value, "../../deps/kvpatch/src/lib/streams", 209);
  return WriteVarint32(narrowed_value);
}

bool StreamWriter::Append(StreamWriter* other) {
  // A failed writer has lost its content: taking its (empty) bytes would pass the loss
  // off as success.
  if (other == this || other->failed()) return false;
  if (!Append(other->data(), other->size())) return false;
  other->Release();
  return true;
}

// StreamReader ---------------------------------------------------------------------------

bool StreamReader::Read(void* destination, uint64_t n) {
  if (n > Remaining()) return false;
  if (n != 0) std::memcpy(destination, current_, static_cast<size_t>(n));
  current_ += n;
  return true;
}

bool StreamReader::ReadVarint32(uint32_t* value) {
  const uint8_t* next = ParseVarint32(current_, end_, value);
  if (next == nullptr) return false;
  current_ = next;
  return true;
}

bool StreamReader::ReadVarint32Signed(int32_t* value) {
  uint32_t raw;
  if (!ReadVarint32(&raw)) return false;
  *value = ZigzagDecode(raw);
  return true;
}

bool StreamReader::Skip(uint64_t n) {
  if (n > Remaining()) return false;
  current_ += n;
  return true;
}

bool StreamReader::ReadSubstream(uint64_t n, StreamReader* out) {
  if (n > Remaining()) return false;
  out->Init(current_, n);
  current_ += n;
  return true;
}

bool StreamReader::ShareSubstream(uint64_t offset, uint64_t n, StreamReader* out) const {
  const uint64_t remaining = Remaining();
  if (offset > remaining || n > remaining - offset) return false;
  out->Init(current_ + offset, n);
  return true;
}

// StreamReaderSet ------------------------------------------------------------------------

bool StreamReaderSet::Parse(const uint8_t* bytes, uint64_t length) {
  StreamReader in(bytes, length);
  uint32_t version;
  if (!in.ReadVarint32(&version) || version != STREAM_SET_VERSION) return false;
  uint32_t count;
  if (!in.ReadVarint32(&count) || count > kStreamsPerSet) return false;
  count_ = count;

  uint32_t lengths[kStreamsPerSet];
  uint64_t total = 0;  // at most 10 lengths below 2^32 each: no overflow in 64 bits
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.ReadVarint32(&lengths[i])) return false;
    total += lengths[i];
  }
  if (total != in.Remaining()) return false;

  for (uint32_t i = 0; i < count; ++i) {
    // Cannot fail: the lengths add up to exactly what remains.
    if (!in.ReadSubstream(lengths[i], &streams_[i])) return false;
  }
  return true;
}

bool StreamReaderSet::Parse(const StreamReader& reader) {
  return Parse(reader.Current(), reader.Remaining());
}

bool StreamReaderSet::ReadSet(StreamReaderSet* inner) {
  if (count_ == 0) return false;
  // Work on a copy of stream 0 so that a failure moves nothing.
  StreamReader header = streams_[0];
  uint32_t count;
  if (!header.ReadVarint32(&count)) return false;
  if (count == 0) {
    streams_[0] = header;
    return true;
  }
  if (count > kStreamsPerSet || count > count_) return false;

  uint32_t lengths[kStreamsPerSet];
  for (uint32_t i = 0; i < count; ++i) {
    if (!header.ReadVarint32(&lengths[i])) return false;
  }
  // Stream 0 holds the header as well as the inner stream's bytes, so its check starts
  // after the header; every other stream is checked from where it stands.
  if (lengths[0] > header.Remaining()) return false;
  for (uint32_t i = 1; i < count; ++i) {
    if (lengths[i] > streams_[i].Remaining()) return false;
  }

  streams_[0] = header;
  for (uint32_t i = 0; i < count; ++i) {
    if (!streams_[i].ReadSubstream(lengths[i], &inner->streams_[i])) return false;
  }
  return true;
}

bool StreamReaderSet::Empty() const {
  for (uint64_t i = 0; i < count_; ++i) {
    if (!streams_[i].Empty()) return false;
  }
  return true;
}

// StreamWriterSet ------------------------------------------------------------------------

bool StreamWriterSet::Init(uint64_t count) {
  if (count > kStreamsPerSet) return false;
  count_ = count;
  return true;
}

bool StreamWriterSet::WriteHeader(StreamWriter* writer) const {
  if (!writer->WriteVarint32(STREAM_SET_VERSION)) return false;
  if (!writer->WriteSizeVarint32(count_)) return false;
  for (uint64_t i = 0; i < count_; ++i) {
    if (!writer->WriteSizeVarint32(streams_[i].size())) return false;
  }
  return true;
}

bool StreamWriterSet::CopyTo(StreamWriter* writer) {
  StreamWriter header;
  if (!WriteHeader(&header)) return false;

  // One reservation for the whole flattened set; each source gives up its buffer as soon
  // as it has been copied.
  uint64_t total = writer->size() + header.size();
  for (uint64_t i = 0; i < count_; ++i) {
    if (streams_[i].size() > UINT64_MAX - total) return false;
    total += streams_[i].size();
  }
  if (!writer->Reserve(total)) return false;

  if (!writer->Append(&header)) return false;
  for (uint64_t i = 0; i < count_; ++i) {
    if (!writer->Append(&streams_[i])) return false;
  }
  return true;
}

bool StreamWriterSet::WriteSet(StreamWriterSet* inner) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < kStreamsPerSet; ++i) {
    // The nested header holds 32-bit lengths; a longer stream cannot be described, and
    // cutting its length would corrupt every set that follows it.
    if (inner->streams_[i].size() > 0xFFFFFFFFu) return false;
    if (!inner->streams_[i].empty() || inner->streams_[i].failed()) count = i + 1;
  }
  // The header goes to stream 0, and inner stream i to stream i.
  if (count_ == 0 || count > count_) return false;

  StreamWriter& header = streams_[0];
  if (!header.WriteSizeVarint32(count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!header.WriteSizeVarint32(inner->streams_[i].size())) return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (!streams_[i].Append(&inner->streams_[i])) return false;
  }
  return true;
}

}  // namespace kvpatch
