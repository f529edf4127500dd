// The input format of the ensemble patch fuzz target, shared with the test that makes and
// checks its seeds.
//
// Every input is applied to one fixed old file: four small executables of the fixtures
// (ELF x86, ELF ARM, Mach-O x86-64, ELF x86-64) one after another, so that elements can
// name real executables, parts of them and ranges across them. The first byte chooses how
// the rest is read:
//   even  the rest is a whole patch, header and LZMA2 body as they come, for the header
//         checks and the body's item;
//   odd   4 bytes target CRC (little-endian), 4 bytes size prediction (little-endian),
//         then the body's stream set as it is unpacked. The harness puts the old file's
//         right CRC in front and packs the body into an LZMA2 item of stored chunks, so
//         that every mutation reaches the transform list, the correction diffs, the
//         disassemblers and the assembler instead of stopping at the CRC or the item.
#ifndef KV_TESTS_ENSEMBLE_FUZZ_INPUT_H
#define KV_TESTS_ENSEMBLE_FUZZ_INPUT_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crc.h"
#include "ensemble.h"
#include "streams.h"

namespace ensemble_fuzz {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModeRawPatch = 0;
constexpr uint8_t kModeBody = 1;

// The fixtures the old file is made of, in order.
inline const char* const kOldFileParts[] = {
    "elf/elf32_x86_libatomic.so",
    "elf/elf32_arm_libatomic.so",
    "macho/macho64_dylib",
    "elf/elf64_x64_true",
};

inline const Bytes& OldFile() {
  static const Bytes old_file = [] {
    Bytes bytes;
    for (const char* part : kOldFileParts) {
      std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + part,
                       std::ios::binary);
      bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>());
    }
    return bytes;
  }();
  return old_file;
}

// An LZMA2 item holding the bytes in stored (uncompressed) chunks of at most 64 KiB.
inline Bytes StoredLzma2Item(const uint8_t* data, size_t size) {
  Bytes item;
  item.push_back(0);  // property byte: the smallest dictionary, which stored chunks ignore
  uint32_t value = static_cast<uint32_t>(size);
  while (value >= 0x80) {
    item.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  item.push_back(static_cast<uint8_t>(value));
  bool first = true;
  while (size > 0) {
    const size_t chunk = size < 65536 ? size : 65536;
    item.push_back(first ? 0x01 : 0x02);  // stored; the first resets the dictionary
    item.push_back(static_cast<uint8_t>((chunk - 1) >> 8));
    item.push_back(static_cast<uint8_t>(chunk - 1));
    item.insert(item.end(), data, data + chunk);
    data += chunk;
    size -= chunk;
    first = false;
  }
  item.push_back(0);  // end marker
  return item;
}

inline uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The patch an input stands for; false for an odd input too short for its two fields.
inline bool PatchOf(const uint8_t* data, size_t size, Bytes* patch) {
  patch->clear();
  if (size == 0) return true;
  if ((data[0] & 1) == kModeRawPatch) {
    patch->assign(data + 1, data + size);
    return true;
  }
  if (size < 9) return false;
  const Bytes& old_file = OldFile();
  kvpatch::StreamWriter header;
  kvpatch::EnsemblePatchHeader fields;
  fields.source_crc = kvpatch::ComputeCrc32(old_file.data(), old_file.size());
  fields.target_crc = LittleEndian32(data + 1);
  fields.size_prediction = LittleEndian32(data + 5);
  if (!kvpatch::WriteEnsemblePatchHeader(fields, &header)) return false;
  patch->assign(header.data(), header.data() + header.size());
  const Bytes item = StoredLzma2Item(data + 9, size - 9);
  patch->insert(patch->end(), item.begin(), item.end());
  return true;
}

// The odd input for a body, with the new file's CRC and the size prediction.
inline Bytes BodyInput(const Bytes& body, uint32_t target_crc, uint32_t size_prediction) {
  Bytes input{kModeBody};
  for (const uint32_t field : {target_crc, size_prediction})
    for (int shift = 0; shift < 32; shift += 8)
      input.push_back(static_cast<uint8_t>(field >> shift));
  input.insert(input.end(), body.begin(), body.end());
  return input;
}

}  // namespace ensemble_fuzz

#endif  // KV_TESTS_ENSEMBLE_FUZZ_INPUT_H
