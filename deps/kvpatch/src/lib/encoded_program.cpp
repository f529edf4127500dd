/*
 * Holds an executable as a list of ops plus separate operand lists, moves those lists to and from
 * a stream set, and replays them into the executable's bytes. The append methods push an op and
 * its operand onto different lists, and AssembleInto takes the operands back in the same order
 * with one cursor per list, so the append order is the only link between them. Label rvas sit in
 * two tables that the ops reach by index; FinishLabels belongs after the last label is set and
 * before WriteStreams. WriteStreams and ReadStreams must agree on order within the base stream,
 * which holds the image base and then the origins. Relocation tables are not stored: a marker op
 * holds their place, and they are rebuilt from the absolute references met during assembly.
 */
#include "encoded_program.h"

#include <algorithm>
#include <new>
#include <sstream>
#include <utility>

#include "arm_branch.h"
#include "little_endian.h"
#include "log.h"
#include "memory_hints.h"

namespace kvpatch {

namespace {

// A PE base-relocation block covers one 4 KiB page; its entries live in a fixed buffer.
constexpr uint32_t kPeBlockMaxEntries = 4096;
constexpr uint32_t kPeBlockHeaderSize = 8;  // page rva and block size, u32 each
constexpr uint32_t kPeRelocType32 = 3;      // IMAGE_REL_BASED_HIGHLOW
constexpr uint32_t kPeRelocType64 = 10;     // IMAGE_REL_BASED_DIR64
constexpr uint32_t kElfRelative386 = 8;     // R_386_RELATIVE
constexpr uint32_t kElfRelativeArm = 23;    // R_ARM_RELATIVE

bool WriteU32(StreamWriter* writer, uint32_t value) {
  uint8_t bytes[4];
  WriteLe32(bytes, value);
  return writer->Write(bytes, 4);
}

// Setting index 5 in a table of 3 slots pushes three UNASSIGNED_RVA slots (3, 4 and 5) and then
// overwrites slot 5. Setting an index again replaces its earlier rva.
bool SetLabelRva(CheckedArray<uint32_t>* table, int32_t index, uint32_t rva) {
  if (index < 0) return false;  // an unnumbered label has no slot
  const uint64_t slot = static_cast<uint64_t>(index);
  // Labels come in rising index order, one slot further each time: Push doubles the table
  // as it fills, where reserving exactly slot + 1 would copy the whole table per label.
  while (table->size() <= slot)
    if (!table->Push(UNASSIGNED_RVA)) return false;
  (*table)[slot] = rva;
  return true;
}

// For example {unassigned, 0x10, unassigned, 0x30} becomes {0, 0x10, 0x10, 0x30}, which
// WriteDeltaTable stores as 0, 0x10, 0, 0x20.
void FinishTable(CheckedArray<uint32_t>* table) {
  uint32_t previous = 0;
  for (uint64_t i = 0; i < table->size(); ++i) {
    if ((*table)[i] == UNASSIGNED_RVA) (*table)[i] = previous;
    previous = (*table)[i];
  }
}

bool WriteList(StreamWriter* writer, const CheckedArray<uint32_t>& list) {
  if (writer == nullptr || !writer->WriteSizeVarint32(list.size())) return false;
  for (uint64_t i = 0; i < list.size(); ++i)
    if (!writer->WriteSizeVarint32(list[i])) return false;
  return true;
}

// Stores each value as its difference from the one before, in wrapping 32-bit arithmetic. The
// table need not rise: 0x1000 followed by 0x0FF0 stores 0xFFFFFFF0, and the running sum in
// ReadList wraps back to 0x0FF0.
bool WriteDeltaTable(StreamWriter* writer, const CheckedArray<uint32_t>& table) {
  if (writer == nullptr || !writer->WriteSizeVarint32(table.size())) return false;
  uint32_t previous = 0;
  for (uint64_t i = 0; i < table.size(); ++i) {
    if (!writer->WriteVarint32(table[i] - previous)) return false;
    previous = table[i];
  }
  return true;
}

bool WriteBytes(StreamWriter* writer, const CheckedArray<uint8_t>& bytes) {
  if (writer == nullptr || !writer->WriteSizeVarint32(bytes.size())) return false;
  return bytes.empty() || writer->Write(bytes.data(), bytes.size());
}

// Reads a count and that many varints. A stored count is checked against the bytes left
// before anything is reserved: every varint takes at least one byte, so a count that the
// stream cannot hold fails here instead of making us reserve gigabytes for a few bytes of
// corrupt input.
bool ReadList(StreamReader* reader, CheckedArray<uint32_t>* list, bool delta) {
  uint32_t count = 0;
  if (reader == nullptr || !reader->ReadVarint32(&count)) return false;
  // The old contents are gone from here on, so a later failure leaves the list empty or partly
  // filled.
  list->Release();
  if (count > reader->Remaining()) return false;
  if (!list->Reserve(count)) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    if (!reader->ReadVarint32(&value)) return false;
    // With delta set, stored values 0x10, 0, 0x20 read back as 0x10, 0x10, 0x30, undoing
    // WriteDeltaTable; otherwise each value stands for itself.
    sum = delta ? sum + value : value;
    if (!list->Push(sum)) return false;
  }
  return true;
}

bool ReadBytes(StreamReader* reader, CheckedArray<uint8_t>* bytes) {
  uint32_t count = 0;
  if (reader == nullptr || !reader->ReadVarint32(&count)) return false;
  bytes->Release();
  if (count > reader->Remaining()) return false;  // raw bytes: exactly one each
  if (!bytes->Resize(count, 0)) return false;
  return count == 0 || reader->Read(bytes->data(), count);
}

// One PE base-relocation block being built: {u32 page rva, u32 block size, u16 entries}.
class PeRelocBlock {
 public:
  explicit PeRelocBlock(uint32_t type) : type_(type) {}

  // Puts one rva into the block of its page. With type 3, rva 0x12345 goes to page 0x12000 as
  // entry 0x3345: the type in the top 4 bits, the offset within the page in the low 12. Only
  // neighbouring rvas share a block, so coming back to an earlier page starts a second block for
  // it.
  bool Add(uint32_t rva, StreamWriter* out) {
    const uint32_t page = rva & ~0xFFFu;
    if (!has_page_ || page != page_) {
      // The finished block must go out before page_ changes, because Flush writes page_ into the
      // header.
      if (!Flush(out)) return false;
      page_ = page;
      has_page_ = true;
    }
    // A page has 4096 possible offsets, so distinct rvas always fit; only repeated ones can fill
    // the block and fail here.
    if (count_ == kPeBlockMaxEntries) return false;
    WriteLe16(buffer_ + kPeBlockHeaderSize + 2 * count_, (type_ << 12) | (rva & 0xFFF));
    ++count_;
    return true;
  }

  // Writes the block, padded to a multiple of 4 bytes with one zero entry; an empty block
  // writes nothing.
  bool Flush(StreamWriter* out) {
    if (count_ == 0) return true;
    // The stored size counts the header and the padding: 3 entries give 8 + 6 = 14, padded to 16,
    // while 4 entries give 16 with no padding.
    uint32_t size = kPeBlockHeaderSize + 2 * count_;
    if (size % 4 != 0) {
      WriteLe16(buffer_ + size, 0);
      size += 2;
    }
    WriteLe32(buffer_, page_);
    WriteLe32(buffer_ + 4, size);
    count_ = 0;
    return out->Write(buffer_, size);
  }

 private:
  uint32_t type_;
  uint32_t page_ = 0xFFFFFFFF;
  bool has_page_ = false;
  uint32_t count_ = 0;
  // The largest block holds 4096 entries, which needs no padding.
  uint8_t buffer_[kPeBlockHeaderSize + 2 * kPeBlockMaxEntries];
};

bool WritePeRelocs(const CheckedArray<uint32_t>& rvas, uint32_t type, StreamWriter* out) {
  // About 8 KiB: too large for the stacks of every pool thread to take lightly.
  PeRelocBlock* block = new (std::nothrow) PeRelocBlock(type);
  if (block == nullptr) return false;
  bool ok = true;
  for (uint64_t i = 0; ok && i < rvas.size(); ++i) ok = block->Add(rvas[i], out);
  // Add writes a block only when the page changes, so the last block is still in the buffer and
  // needs this flush.
  ok = ok && block->Flush(out);
  delete block;
  return ok;
}

// Each entry is 8 bytes, the rva and then the r_info word. The type alone fills r_info, which
// leaves the symbol index 0, as relative relocations need no symbol.
bool WriteElfRelocs(const CheckedArray<uint32_t>& rvas, uint32_t type, StreamWriter* out) {
  for (uint64_t i = 0; i < rvas.size(); ++i) {
    uint8_t entry[8];
    WriteLe32(entry, rvas[i]);
    WriteLe32(entry + 4, type);
    if (!out->Write(entry, sizeof entry)) return false;
  }
  return true;
}

}  // namespace

namespace {

// A best-effort preallocation: the larger array is built on the side and moved in only once it
// holds the old contents, so any failure leaves the list as it was. The division in the first
// check keeps n * sizeof(T) from overflowing below.
template <typename T>
void ReserveOnce(CheckedArray<T>* list, uint64_t n) {
  if (list->capacity() >= n || n > UINT64_MAX / sizeof(T)) return;
  CheckedArray<T> bigger;
  if (!bigger.Reserve(n)) return;
  AdviseHugePages(bigger.data(), n * sizeof(T));
  if (!bigger.Append(list->data(), list->size())) return;
  *list = std::move(bigger);
}

}  // namespace

void EncodedProgram::Reserve(uint64_t copy_bytes, uint64_t ops) {
  ReserveOnce(&copy_bytes_, copy_bytes);
  ReserveOnce(&ops_, ops);
}

bool EncodedProgram::SetRel32LabelRva(int32_t index, uint32_t rva) {
  return SetLabelRva(&rel32_rvas_, index, rva);
}

bool EncodedProgram::SetAbs32LabelRva(int32_t index, uint32_t rva) {
  return SetLabelRva(&abs32_rvas_, index, rva);
}

void EncodedProgram::FinishLabels() {
  FinishTable(&abs32_rvas_);
  FinishTable(&rel32_rvas_);
}

// As in the other appends with an operand, a failed second push leaves an op without its operand;
// after false the lists no longer match.
bool EncodedProgram::AppendOrigin(uint32_t rva) {
  const uint32_t op = ENC_ORIGIN;
  return ops_.Push(op) && origins_.Push(rva);
}

// Appending 1, 1 and 3 bytes in a row first gives ENC_COPY1, then turns it into ENC_COPY with
// count 2, then raises that count to 5. Any other op in between ends the run, and the next literal
// bytes start a new op.
bool EncodedProgram::AppendCopy(uint32_t count, const uint8_t* bytes) {
  const uint64_t ops = ops_.size();
  if (ops != 0 && ops_[ops - 1] == ENC_COPY1) {
    const uint32_t one = 1;
    // ENC_COPY1 has no entry in copy_counts_, so its implied count of 1 is pushed before the op
    // changes; if the push fails, the op is still a valid ENC_COPY1.
    if (!copy_counts_.Push(one)) return false;
    ops_[ops - 1] = ENC_COPY;
  }
  if (ops != 0 && ops_[ops - 1] == ENC_COPY) {
    copy_counts_[copy_counts_.size() - 1] += count;
    return copy_bytes_.Append(bytes, count);
  }
  if (count == 1) {
    const uint32_t op = ENC_COPY1;
    return ops_.Push(op) && copy_bytes_.Append(bytes, 1);
  }
  const uint32_t op = ENC_COPY;
  return ops_.Push(op) && copy_counts_.Push(count) && copy_bytes_.Append(bytes, count);
}

bool EncodedProgram::AppendRel32(uint32_t index) {
  const uint32_t op = ENC_REL32;
  return ops_.Push(op) && rel32_indexes_.Push(index);
}

bool EncodedProgram::AppendAbs32(uint32_t index) {
  const uint32_t op = ENC_ABS32;
  return ops_.Push(op) && abs32_indexes_.Push(index);
}

// The op word itself carries the branch kind and compressed bits. Its label index goes into the
// same list that ENC_REL32 uses, so both kinds of op must be replayed in their common order.
bool EncodedProgram::AppendRel32Arm(uint16_t compressed_op, uint32_t index) {
  const uint32_t op = compressed_op;
  return ops_.Push(op) && rel32_indexes_.Push(index);
}

// Only the marker is stored; AssembleInto derives the table's entries from where the ENC_ABS32
// fields land.
bool EncodedProgram::AppendPeRelocs(ExecutableKind kind) {
  const uint32_t op = kind == WIN_32_X86 ? ENC_PE_RELOCS : ENC_PE64_RELOCS;
  return ops_.Push(op);
}

bool EncodedProgram::AppendElfRelocs() {
  const uint32_t op = ENC_ELF_RELOCS;
  return ops_.Push(op);
}

bool EncodedProgram::AppendElfArmRelocs() {
  const uint32_t op = ENC_ELF_ARM_RELOCS;
  return ops_.Push(op);
}

bool EncodedProgram::WriteStreams(StreamWriterSet* set) {
  StreamWriter* base = set->stream(STREAM_BASE_AND_ORIGINS);
  // Only the low 32 bits of the image base are stored, so 0x140000000 is kept as 0x40000000.
  // AssembleInto adds just those bits too, so its output is the same after a round trip.
  if (base == nullptr || !base->WriteVarint32(static_cast<uint32_t>(image_base_))) return false;

  // Every step is tried even after a failure; the result says whether all succeeded.
  bool ok = WriteDeltaTable(set->stream(STREAM_ABS32_RVAS), abs32_rvas_);
  ok &= WriteDeltaTable(set->stream(STREAM_REL32_RVAS), rel32_rvas_);
  ok &= WriteList(base, origins_);
  // The 5 extra bytes leave room for the count, since a 32-bit varint takes at most five.
  StreamWriter* ops = set->stream(STREAM_OPS);
  // One byte per op is the usual size, so the op list is written without regrowing.
  ok &= ops != nullptr && ops->Reserve(ops_.size() + ops->size() + 5);
  ok &= WriteList(ops, ops_);
  ok &= WriteList(set->stream(STREAM_COPY_COUNTS), copy_counts_);
  ok &= WriteBytes(set->stream(STREAM_COPY_BYTES), copy_bytes_);
  ok &= WriteList(set->stream(STREAM_ABS32_INDEXES), abs32_indexes_);
  ok &= WriteList(set->stream(STREAM_REL32_INDEXES), rel32_indexes_);
  return ok;
}

bool EncodedProgram::ReadStreams(StreamReaderSet* set) {
  StreamReader* base = set->stream(STREAM_BASE_AND_ORIGINS);
  uint32_t image_base = 0;
  if (base == nullptr || !base->ReadVarint32(&image_base)) return false;
  image_base_ = image_base;

  // The origins must be read from the base stream after the image base, as they were written.
  // Reading stops at the first failure, leaving some lists replaced and others not.
  if (!ReadList(set->stream(STREAM_ABS32_RVAS), &abs32_rvas_, true) ||
      !ReadList(set->stream(STREAM_REL32_RVAS), &rel32_rvas_, true) ||
      !ReadList(base, &origins_, false) || !ReadList(set->stream(STREAM_OPS), &ops_, false) ||
      !ReadList(set->stream(STREAM_COPY_COUNTS), &copy_counts_, false) ||
      !ReadBytes(set->stream(STREAM_COPY_BYTES), &copy_bytes_) ||
      !ReadList(set->stream(STREAM_ABS32_INDEXES), &abs32_indexes_, false) ||
      !ReadList(set->stream(STREAM_REL32_INDEXES), &rel32_indexes_, false))
    return false;

  // Streams 0 to 8 must be used up; stream 9 is not looked at.
  for (uint64_t i = 0; i < 9; ++i) {
    // A missing stream among 0 to 7 has already failed above, so the null test matters only for
    // stream 8, which may be absent but must be empty if present.
    const StreamReader* stream = set->stream(i);
    if (stream != nullptr && !stream->Empty()) return false;
  }
  return true;
}

// Replays the ops in order. The variable rva follows the address of the next byte, not its place
// in the output, and out is the writer until a relocation marker redirects it to held_back.
bool EncodedProgram::AssembleInto(StreamWriter* writer) {
  uint32_t rva = 0;
  uint64_t next_origin = 0;
  uint64_t next_copy_count = 0;
  uint64_t next_copy_byte = 0;
  uint64_t next_rel32 = 0;
  uint64_t next_abs32 = 0;
  bool pe_pending = false;
  uint32_t pe_type = kPeRelocType32;
  uint32_t elf_type = 0;
  // Everything after a relocation marker waits here until the table, which needs every
  // absolute reference, can be written in its place.
  StreamWriter held_back;
  StreamWriter* out = writer;
  const uint32_t base = static_cast<uint32_t>(image_base_);
  // Cleared so that a repeated call does not carry over the references of the previous one.
  abs32_relocs_.Release();

  for (uint64_t k = 0; k < ops_.size(); ++k) {
    const uint32_t op = ops_[k];
    switch (op) {
      case ENC_ORIGIN:
        if (next_origin >= origins_.size()) return false;
        // An origin moves the address without writing any bytes.
        rva = origins_[next_origin++];
        break;
      case ENC_COPY: {
        if (next_copy_count >= copy_counts_.size()) return false;
        const uint32_t n = copy_counts_[next_copy_count++];
        // next_copy_byte never passes the list's size, so the subtraction cannot wrap.
        if (n > copy_bytes_.size() - next_copy_byte) return false;
        if (!out->Write(copy_bytes_.data() + next_copy_byte, n)) return false;
        next_copy_byte += n;
        rva += n;
        break;
      }
      case ENC_COPY1:
        if (next_copy_byte >= copy_bytes_.size()) return false;
        if (!out->Write(copy_bytes_.data() + next_copy_byte, 1)) return false;
        ++next_copy_byte;
        rva += 1;
        break;
      case ENC_REL32: {
        if (next_rel32 >= rel32_indexes_.size()) return false;
        const uint32_t index = rel32_indexes_[next_rel32++];
        if (index >= rel32_rvas_.size()) return false;
        // The displacement counts from the end of the 4-byte field. At rva 0x1000, target 0x1020
        // gives 0x1C, and target 0x0FF0 wraps to 0xFFFFFFEC, the encoding of -20.
        if (!WriteU32(out, rel32_rvas_[index] - (rva + 4))) return false;
        rva += 4;
        break;
      }
      case ENC_ABS32: {
        if (next_abs32 >= abs32_indexes_.size()) return false;
        const uint32_t index = abs32_indexes_[next_abs32++];
        if (index >= abs32_rvas_.size()) return false;
        // Recorded before rva advances, because a relocation entry names the first byte of the
        // field.
        if (!abs32_relocs_.Push(rva)) return false;
        if (!WriteU32(out, abs32_rvas_[index] + base)) return false;
        rva += 4;
        break;
      }
      case ENC_PE_RELOCS:
      case ENC_PE64_RELOCS:
        if (pe_pending) return false;
        pe_pending = true;
        pe_type = op == ENC_PE_RELOCS ? kPeRelocType32 : kPeRelocType64;
        out = &held_back;
        break;
      case ENC_ELF_RELOCS:
      case ENC_ELF_ARM_RELOCS:
        // An elf_type of 0 means no ELF marker has been seen, so a second one of either kind
        // fails.
        if (elf_type != 0) return false;
        elf_type = op == ENC_ELF_RELOCS ? kElfRelative386 : kElfRelativeArm;
        out = &held_back;
        break;
      default: {
        // Bits 12 to 15 hold the branch kind plus 1; bits 16 to 31 are not looked at.
        const uint32_t selector = (op >> kArmBranchKindShift) & 0xF;
        // Unknown ops from 9 to 0xFFF have selector 0 and fail here. An op of 0x2034 has selector
        // 2 and so kind value 1.
        if (selector < 1 || selector > 5) return false;
        const auto kind = static_cast<ArmBranchKind>(selector - 1);
        if (next_rel32 >= rel32_indexes_.size()) return false;
        const uint32_t index = rel32_indexes_[next_rel32++];
        if (index >= rel32_rvas_.size()) return false;
        uint32_t word = 0;
        // The distance is taken from the start of the branch, unlike ENC_REL32, which counts from
        // the end of its field.
        if (!ArmBranchForms::ExpandBranch(kind, static_cast<uint16_t>(op), rel32_rvas_[index] - rva,
                                          &word))
          return false;
        uint8_t bytes[4];
        uint32_t size = 4;
        if (kind == THUMB_B8 || kind == THUMB_B11) {
          WriteLe16(bytes, word);
          size = 2;
        } else if (kind == ARM_B24) {
          WriteLe32(bytes, word);
        } else {
          // Thumb-2: the first halfword in memory is the word's high half.
          WriteLe16(bytes, word >> 16);
          // A word of 0xF0009800 is thus stored as the bytes 00 F0 00 98.
          WriteLe16(bytes + 2, word);
        }
        if (!out->Write(bytes, size)) return false;
        rva += size;
        break;
      }
    }
  }

  // For example, rvas 0x30, 0x10, 0x20, 0x05 become 0x10, 0x20, 0x30, 0x05; with two entries there
  // is nothing to sort. abs32_relocs() shows this order afterwards.
  if (pe_pending || elf_type != 0) {
    // Sorted over all entries but the last, which stays last: the format was made so.
    if (abs32_relocs_.size() > 2)
      std::sort(abs32_relocs_.data(), abs32_relocs_.data() + abs32_relocs_.size() - 1);
  }
  if (pe_pending) {
    // The bytes before the marker are already in the writer, so the table lands in the marker's
    // place and the held-back bytes follow it.
    if (!WritePeRelocs(abs32_relocs_, pe_type, writer) || !writer->Append(&held_back)) return false;
  }
  if (elf_type != 0) {
    if (!WriteElfRelocs(abs32_relocs_, elf_type, writer) || !writer->Append(&held_back))
      return false;
  }

  // Each op found its operands, but left-over counts, literal bytes or label indexes still mean
  // that the lists do not belong together.
  return next_copy_count == copy_counts_.size() && next_copy_byte == copy_bytes_.size() &&
         next_abs32 == abs32_indexes_.size() && next_rel32 == rel32_indexes_.size();
}

void EncodedProgram::LogSummary() const {
  std::ostringstream text;
  text << "EncodedProgram Summary"
       << "\n  image base  " << image_base_ << "\n  abs32 rvas  " << abs32_rvas_.size()
       << "\n  rel32 rvas  " << rel32_rvas_.size() << "\n  ops         " << ops_.size()
       << "\n  origins     " << origins_.size() << "\n  copy_counts " << copy_counts_.size()
       << "\n  copy_bytes  " << copy_bytes_.size() << "\n  abs32_ix    " << abs32_indexes_.size()
       << "\n  rel32_ix    " << rel32_indexes_.size();
  korlog::WriteLog(text.str(), korlog::DEBUG, "", 0);
}

EngineStatus StoreEncodedProgram(EncodedProgram* encoded, StreamWriterSet* set) {
  return encoded->WriteStreams(set) ? STATUS_OK : STATUS_STREAM_ERROR;
}

EngineStatus LoadEncodedProgram(StreamReaderSet* set, EncodedProgram** encoded) {
  EncodedProgram* program = new (std::nothrow) EncodedProgram();
  if (program == nullptr) return STATUS_READ_PROGRAM_FAILED;
  // A failed read can leave some lists filled, so the partly read program is deleted instead of
  // being handed out.
  if (!program->ReadStreams(set)) {
    delete program;
    return STATUS_READ_PROGRAM_FAILED;
  }
  *encoded = program;
  return STATUS_OK;
}

// May be called again for the same program: assembly leaves the stored lists unchanged and starts
// its cursors afresh.
EngineStatus AssembleProgram(EncodedProgram* encoded, StreamWriter* writer) {
  return encoded->AssembleInto(writer) ? STATUS_OK : STATUS_ASSEMBLE_FAILED;
}

void FreeEncodedProgram(EncodedProgram* encoded) { delete encoded; }

}  // namespace kvpatch
