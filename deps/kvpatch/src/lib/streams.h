// Byte streams of the engine: growable arrays that never throw, bounds-checked readers,
// varint32 coding and stream sets (several streams flattened into one block, or nested in
// the streams of another set).
//
// Every operation that can fail returns false and leaves its outputs unwritten; a reader
// never moves on a failed read. Readers point into memory they do not own: the owner of
// those bytes keeps them alive, and unchanged, for as long as a reader is used.
#ifndef KVPATCH_STREAMS_H
#define KVPATCH_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include <boost/noncopyable.hpp>

namespace kvpatch {

// Varint32: little-endian groups of 7 bits, lowest group first, every byte but the last
// with its high bit set, at most 5 bytes.
constexpr size_t kMaxVarint32Bytes = 5;

// Decodes one varint32 from [position, end). Returns the position after it, or null when
// the end comes before the last byte or the fifth byte still has its high bit set; *value
// is written only on success.
//
// Accepted on purpose, because existing patches and containers may hold them: non-minimal
// forms (80 00 reads as 0), and a fifth byte above 0x0F, whose bits 4 to 6 fall off the
// top of the 32-bit value. Writers always produce the shortest form.
[[nodiscard]] const uint8_t* ParseVarint32(const uint8_t* position, const uint8_t* end,
                                           uint32_t* value);

// Writes the shortest varint32 of value into out; returns the number of bytes (1 to 5).
size_t EncodeVarint32(uint32_t value, uint8_t out[kMaxVarint32Bytes]);

// Signed values travel zigzag-coded: 0, -1, 1, -2, 2 ... become 0, 1, 2, 3, 4 ...
constexpr uint32_t ZigzagEncode(int32_t value) {
  return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}
constexpr int32_t ZigzagDecode(uint32_t value) {
  return static_cast<int32_t>((value >> 1) ^ (0u - (value & 1u)));
}

// A growable array of trivially copyable elements that reports allocation failure instead
// of throwing. After a failed allocation the array is failed: its buffer is gone, its size
// is 0, and every later Append or Reserve fails until Release.
template <typename T>
class CheckedArray {
  static_assert(std::is_trivially_copyable<T>::value, "CheckedArray copies with memcpy");

 public:
  // Growth starts at 256 bytes' worth of elements and doubles.
  static constexpr uint64_t kFirstAllocation = 256 / sizeof(T);
  // The most elements whose byte size still fits in 64 bits.
  static constexpr uint64_t kMaxElements = UINT64_MAX / sizeof(T);
  // The capacity that marks the failed state (the 32-bit all-ones value).
  static constexpr uint64_t kFailedCapacity = 0xFFFFFFFFu;

  CheckedArray() = default;
  ~CheckedArray() { delete[] buffer_; }
  CheckedArray(const CheckedArray&) = delete;
  CheckedArray& operator=(const CheckedArray&) = delete;
  CheckedArray(CheckedArray&& other) noexcept
      : buffer_(other.buffer_), size_(other.size_), capacity_(other.capacity_) {
    other.buffer_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  CheckedArray& operator=(CheckedArray&& other) noexcept {
    if (this != &other) {
      delete[] buffer_;
      buffer_ = other.buffer_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.buffer_ = nullptr;
      other.size_ = 0;
      other.capacity_ = 0;
    }
    return *this;
  }

  // Appends n elements behind the content, growing by doubling. False when the array is
  // failed, when the count would pass kMaxElements, or when the allocation fails (which
  // leaves the array failed).
  [[nodiscard]] bool Append(const T* elements, uint64_t n) {
    if (failed()) return false;
    if (n > kMaxElements - size_) return false;
    if (n == 0) return true;
    if (capacity_ - size_ < n) {
      // The source may lie in our own buffer, which the reservation replaces.
      const bool inside = buffer_ != nullptr && elements >= buffer_ && elements < buffer_ + size_;
      const uint64_t offset = inside ? static_cast<uint64_t>(elements - buffer_) : 0;
      const uint64_t needed = size_ + n;
      uint64_t target = capacity_ != 0 ? capacity_ : kFirstAllocation;
      while (target < needed) target = target > kMaxElements / 2 ? kMaxElements : target * 2;
      if (!Reserve(target)) return false;
      if (inside) elements = buffer_ + offset;
    }
    std::memcpy(buffer_ + size_, elements, static_cast<size_t>(n) * sizeof(T));
    size_ += n;
    return true;
  }

  [[nodiscard]] bool Push(const T& element) { return Append(&element, 1); }

  // Makes room for at least n elements, growing by doubling, for arrays whose elements
  // own memory that only the array points to: a growth that fails leaves the array as it
  // was, not failed, so that its owner can still free every element.
  [[nodiscard]] bool ReserveKeeping(uint64_t n) {
    if (failed()) return false;
    if (capacity_ >= n) return true;
    uint64_t target = capacity_ != 0 ? capacity_ : kFirstAllocation;
    while (target < n) target = target > kMaxElements / 2 ? kMaxElements : target * 2;
    CheckedArray bigger;
    if (!bigger.Reserve(target) || !bigger.Append(buffer_, size_)) return false;
    *this = static_cast<CheckedArray&&>(bigger);
    return true;
  }

  // Push with ReserveKeeping's growth.
  [[nodiscard]] bool PushKeeping(const T& element) {
    return ReserveKeeping(size_ + 1) && Push(element);
  }

  // Makes room for at least n elements (never fewer than kFirstAllocation). True when the
  // capacity is at least n afterwards; a failed allocation leaves the array failed.
  [[nodiscard]] bool Reserve(uint64_t n) {
    if (failed()) return false;
    if (capacity_ >= n) return true;
    const uint64_t count = n > kFirstAllocation ? n : kFirstAllocation;
    // An allocation of exactly kFailedCapacity elements would be taken for the failed
    // state, so it counts as a failure too.
    T* fresh = nullptr;
    if (count <= SIZE_MAX / sizeof(T) && count != kFailedCapacity)
      fresh = new (std::nothrow) T[static_cast<size_t>(count)];
    if (fresh == nullptr) {
      delete[] buffer_;
      buffer_ = nullptr;
      size_ = 0;
      capacity_ = kFailedCapacity;
      return false;
    }
    if (size_ != 0) std::memcpy(fresh, buffer_, static_cast<size_t>(size_) * sizeof(T));
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = count;
    return true;
  }

  // Byte arrays only. Shrinking keeps the first n bytes; growing fills with the given byte.
  [[nodiscard]] bool Resize(uint64_t n, T fill) {
    static_assert(sizeof(T) == 1, "Resize is for byte arrays");
    if (failed()) return false;
    if (n <= size_) {
      size_ = n;
      return true;
    }
    if (!Reserve(n)) return false;
    std::memset(buffer_ + size_, static_cast<int>(fill), static_cast<size_t>(n - size_));
    size_ = n;
    return true;
  }

  // Keeps the first n elements (n at most the size); the buffer stays.
  void Truncate(uint64_t n) {
    if (n < size_) size_ = n;
  }

  // Frees the buffer; the array is empty and usable again, also after a failure.
  void Release() {
    delete[] buffer_;
    buffer_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  bool failed() const { return capacity_ == kFailedCapacity; }
  bool empty() const { return size_ == 0; }
  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  T* data() { return buffer_; }
  const T* data() const { return buffer_; }
  // Unchecked: index must be below size().
  T& operator[](uint64_t index) { return buffer_[index]; }
  const T& operator[](uint64_t index) const { return buffer_[index]; }

 private:
  T* buffer_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

// A byte array with the engine's write operations. Its content is data()[0 .. size()).
class StreamWriter : public CheckedArray<uint8_t> {
 public:
  using CheckedArray<uint8_t>::Append;

  [[nodiscard]] bool Write(const void* bytes, uint64_t n) {
    return Append(static_cast<const uint8_t*>(bytes), n);
  }
  [[nodiscard]] bool WriteVarint32(uint32_t value);
  [[nodiscard]] bool WriteVarint32Signed(int32_t value);
  // A size that does not fit 32 bits cannot be written in this format at all and ends the
  // process through the engine's assertion; only a stream of 4 GiB or more gets there.
  [[nodiscard]] bool WriteSizeVarint32(uint64_t size);
  // Appends the other writer's content; on success the other writer is released.
  [[nodiscard]] bool Append(StreamWriter* other);
};

// A read cursor over bytes it does not own: start <= current <= end. A reader that was
// never set is empty.
class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(const uint8_t* data, uint64_t length) { Init(data, length); }

  // Covers the writer's content; valid until the writer grows, is appended elsewhere or
  // is released.
  void Init(const StreamWriter& writer) { Init(writer.data(), writer.size()); }
  void Init(const uint8_t* data, uint64_t length) {
    start_ = current_ = data;
    end_ = data + length;
  }

  // Each of these fails, without moving, when fewer bytes remain than it needs.
  [[nodiscard]] bool Read(void* destination, uint64_t n);
  [[nodiscard]] bool ReadVarint32(uint32_t* value);
  [[nodiscard]] bool ReadVarint32Signed(int32_t* value);
  [[nodiscard]] bool Skip(uint64_t n);
  // out covers the next n bytes, and this reader moves past them.
  [[nodiscard]] bool ReadSubstream(uint64_t n, StreamReader* out);
  // out covers [current + offset, current + offset + n); this reader does not move.
  [[nodiscard]] bool ShareSubstream(uint64_t offset, uint64_t n, StreamReader* out) const;

  uint64_t Remaining() const { return static_cast<uint64_t>(end_ - current_); }
  bool Empty() const { return current_ == end_; }
  const uint8_t* Start() const { return start_; }
  const uint8_t* Current() const { return current_; }
  const uint8_t* End() const { return end_; }
  uint64_t Position() const { return static_cast<uint64_t>(current_ - start_); }

 private:
  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* current_ = nullptr;
};

// The first field of a flattened stream set.
constexpr uint32_t STREAM_SET_VERSION = 20090218;
// The largest number of streams in a set.
constexpr uint64_t kStreamsPerSet = 10;

// Flattened layout (all fields varint32): version, count (0 to 10), count lengths, then the
// streams' bytes in index order, exactly as many as the lengths add up to.
//
// Nested layout: inside an outer set, outer stream 0 carries the count (no version) and the
// count lengths; inner stream i is the next length[i] bytes of outer stream i. Sets nested
// one after another interleave the same way.
class StreamReaderSet {
 public:
  StreamReaderSet() = default;

  // Reads a flattened set that fills the bytes exactly. The count is stored as soon as it
  // has been read, so a set that fails later keeps it with its streams untouched.
  [[nodiscard]] bool Parse(const uint8_t* bytes, uint64_t length);
  // The same over the reader's remaining bytes; the reader does not move.
  [[nodiscard]] bool Parse(const StreamReader& reader);
  // Reads a set nested in this one into inner; the outer streams move past it. On failure
  // neither set moves. inner's count stays as it was, so its streams beyond the nested
  // count stay as they were (empty in a new set).
  [[nodiscard]] bool ReadSet(StreamReaderSet* inner);
  // True when every stream below the count is used up.
  bool Empty() const;

  // Stream i, or null when i is not below the count.
  StreamReader* stream(uint64_t i) { return i < count_ ? &streams_[i] : nullptr; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = kStreamsPerSet;
  StreamReader streams_[kStreamsPerSet];
};

class StreamWriterSet : private boost::noncopyable {
 public:
  StreamWriterSet() = default;

  // Sets the number of streams; false (and no change) for a count above 10.
  [[nodiscard]] bool Init(uint64_t count);
  // Writes the flattened header (version, count, lengths) for the current content.
  [[nodiscard]] bool WriteHeader(StreamWriter* writer) const;
  // Appends the flattened set to writer and empties this set's streams.
  [[nodiscard]] bool CopyTo(StreamWriter* writer);
  // Nests inner into this set and empties inner's streams. False when this set has too
  // few streams, when an inner stream does not fit the format's 32-bit lengths, or when
  // memory runs out.
  [[nodiscard]] bool WriteSet(StreamWriterSet* inner);

  // Writer i, or null when i is not below the count.
  StreamWriter* stream(uint64_t i) { return i < count_ ? &streams_[i] : nullptr; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = kStreamsPerSet;
  StreamWriter streams_[kStreamsPerSet];
};

}  // namespace kvpatch

#endif  // KVPATCH_STREAMS_H
