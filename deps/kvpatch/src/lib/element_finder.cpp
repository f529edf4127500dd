#include "element_finder.h"

#include "program_api.h"

namespace kvpatch {

namespace {

constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr uint64_t kUniversalHeaderSize = 8;  // magic and architecture count
constexpr uint64_t kArchitectureSize = 20;    // CPU type, subtype, offset, size, alignment
constexpr uint64_t kArchitectureOffsetField = 8;
constexpr uint64_t kArchitectureSizeField = 12;

// The universal header is big-endian whatever the architectures inside it are.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool Overlaps(uint64_t offset, uint64_t size, const ExecutableElement& element) {
  return offset < element.offset + element.length && element.offset < offset + size;
}

// Fills elements with the accepted architectures of a universal file; false when the file
// is no universal file that can be split or none of its architectures was accepted.
bool SplitUniversal(const uint8_t* data, uint64_t length, ExecutableElements* elements) {
  if (length < kUniversalMinimumSize || BigEndian32(data) != kUniversalMagic) return false;
  const uint32_t architectures = BigEndian32(data + 4);
  if (architectures > kUniversalMaximumArchitectures) return false;
  static_assert(kUniversalHeaderSize + kUniversalMaximumArchitectures * kArchitectureSize <=
                    kUniversalMinimumSize,
                "the architecture table must lie inside every file that is split");

  ExecutableElements found;
  for (uint32_t i = 0; i < architectures; ++i) {
    const uint8_t* entry = data + kUniversalHeaderSize + i * kArchitectureSize;
    // 64-bit arithmetic: two 32-bit fields whose sum wraps must not pass the bound.
    const uint64_t offset = BigEndian32(entry + kArchitectureOffsetField);
    const uint64_t size = BigEndian32(entry + kArchitectureSizeField);
    if (offset + size > length) return false;
    // An empty slice holds no executable and overlaps nothing, wherever it lies.
    if (size == 0) continue;
    for (size_t k = 0; k < found.count; ++k)
      if (Overlaps(offset, size, found.items[k])) return false;

    ExecutableKind kind = UNKNOWN;
    uint64_t covered = 0;
    if (DetectExecutableKind(data + offset, size, &kind, &covered) != STATUS_OK) continue;
    // The element is the architecture's whole slice, whatever the reader covers of it.
    found.items[found.count++] = {offset, size, kind};
  }
  if (found.count == 0) return false;
  *elements = found;
  return true;
}

}  // namespace

EngineStatus FindExecutableElements(const uint8_t* data, uint64_t length,
                                    ExecutableElements* elements) {
  elements->count = 0;
  if (SplitUniversal(data, length, elements)) return STATUS_OK;

  ExecutableKind kind = UNKNOWN;
  uint64_t covered = 0;
  const EngineStatus status = DetectExecutableKind(data, length, &kind, &covered);
  if (status != STATUS_OK) return status;
  elements->items[elements->count++] = {0, covered, kind};
  return STATUS_OK;
}

}  // namespace kvpatch
