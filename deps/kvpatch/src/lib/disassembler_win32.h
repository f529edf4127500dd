// Readers of Windows executables and libraries: DisassemblerWin32X86 takes PE32 images,
// DisassemblerWin32X64 takes PE32+ images.
//
// Both are one algorithm written once as a class template; the two names are its two
// instantiations, so they share no base class of their own beyond Disassembler. The
// differences between them are the optional-header format they accept, the base-relocation
// type they take as an absolute reference (HIGHLOW or DIR64) and the RIP-relative operand
// forms the x86-64 reader also looks for.
//
// Every check, bound and tie-break of these readers decides which program the patch
// generator and the patch applier obtain from the same file, so none of them may change.
#ifndef KVPATCH_DISASSEMBLER_WIN32_H_
#define KVPATCH_DISASSEMBLER_WIN32_H_

#include <cstdint>
#include <string>

#include "disassembler.h"
#include "streams.h"

namespace kvpatch {

class DisassembledProgram;

template <ExecutableKind kKind>
class DisassemblerWin32 : public Disassembler {
 public:
  struct ImageDataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
  };

  // The caller owns the buffer and keeps it unchanged while the reader and any program
  // made by it live.
  DisassemblerWin32(const uint8_t* start, uint64_t length);
  ~DisassemblerWin32() override;

  ExecutableKind Kind() const override { return kKind; }
  bool ReadHeader() override;
  bool DisassembleInto(DisassembledProgram* program) override;

  // Address conversions over the section table; see the .cpp for their rules.
  uint32_t RVAToFileOffset(uint32_t rva) const;
  const uint8_t* RvaToBufferPointer(uint32_t rva) const;
  uint32_t OffsetToRva(uint32_t offset) const;
  // The section header whose raw data starts first at or after the offset, or none.
  const uint8_t* NextRawSection(uint32_t offset) const;

  // Diagnostic helpers; nothing in the engine calls them.
  const uint8_t* SectionOfRva(uint32_t rva) const;
  static std::string SectionNameText(const uint8_t* section);
  std::string RvaDescription(uint32_t rva) const;

 private:
  static constexpr bool kIsX64 = kKind == WIN_32_X64;

  bool LoadDirectory(int index, ImageDataDirectory* directory);
  bool CollectAbs32Locations();
  void CollectRel32Locations();
  void ScanTextSection(const uint8_t* section, uint32_t section_rva);
  bool WalkFile(DisassembledProgram* program);
  bool WalkRegion(uint32_t from, uint32_t to, uint32_t region_rva, DisassembledProgram* program);
  bool SortRawSections();
  bool ComputeRawRvas();
  uint64_t NextRawPosition(uint32_t offset) const;

  const uint8_t* Section(uint32_t index) const;

  CheckedArray<uint32_t> abs32_locations_;
  CheckedArray<uint32_t> rel32_locations_;

  bool is_pe32_plus_ = false;
  const uint8_t* optional_header_ = nullptr;
  uint16_t size_of_optional_header_ = 0;
  uint16_t offset_of_data_directories_ = 0;
  uint16_t machine_type_ = 0;
  uint16_t number_of_sections_ = 0;
  const uint8_t* sections_ = nullptr;
  bool has_text_section_ = false;

  uint32_t size_of_code_ = 0;
  uint32_t size_of_initialized_data_ = 0;
  uint32_t size_of_uninitialized_data_ = 0;
  uint32_t base_of_code_ = 0;
  uint32_t base_of_data_ = 0;
  uint64_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t number_of_data_directories_ = 0;

  ImageDataDirectory export_table_;
  ImageDataDirectory import_table_;
  ImageDataDirectory resource_table_;
  ImageDataDirectory exception_table_;
  ImageDataDirectory base_relocation_table_;
  ImageDataDirectory bound_import_table_;
  ImageDataDirectory import_address_table_;
  ImageDataDirectory delay_import_descriptor_;
  ImageDataDirectory clr_runtime_header_;

  // Indexes of the sections with raw data, ordered by raw offset and then by their place
  // in the table, so that NextRawSection is a binary search, and OffsetToRva of each one's
  // raw offset, found in one sweep: a hostile table of 65535 sections would otherwise cost
  // billions of steps per walk (4 s for a 2.7 MB file).
  CheckedArray<uint32_t> raw_order_;
  CheckedArray<uint32_t> raw_rvas_;
};

using DisassemblerWin32X86 = DisassemblerWin32<WIN_32_X86>;
using DisassemblerWin32X64 = DisassemblerWin32<WIN_32_X64>;

extern template class DisassemblerWin32<WIN_32_X86>;
extern template class DisassemblerWin32<WIN_32_X64>;

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_WIN32_H_
