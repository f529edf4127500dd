/*
 * Ties the numbers of the executable kinds and engine statuses to their names and checks that
 * numbers outside the tables are treated as unknown.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "engine_types.h"

using namespace kvpatch;

TEST(ExecutableKind, NamesTheSevenKindsAndNothingElse) {
  const char* names[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM",
                         "WIN_32_X64", "ELF_64_X64", "MACHO_X86",      "MACHO_X64"};
  for (uint32_t kind = 0; kind < 8; ++kind) {
    EXPECT_STREQ(ExecutableKindName(kind), names[kind]);
    // Kind 0 is in the table but is not a known kind, so the name alone cannot tell it from a
    // number outside the table.
    EXPECT_EQ(IsKnownExecutableKind(kind), kind != 0);
  }
  // 8 is the first number past the table. The two largest would be negative as signed integers and
  // would slip under a signed upper bound.
  for (uint32_t kind : {8u, 9u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(ExecutableKindName(kind), "UNKNOWN");
    EXPECT_FALSE(IsKnownExecutableKind(kind));
  }
}

TEST(EngineStatus, NamesTheStatusesOperationsReturn) {
  struct Row {
    uint32_t value;
    const char* name;
  } rows[] = {{1, "STATUS_OK"},
              {2, "STATUS_FAILED"},
              {3, "STATUS_PATCH_OPEN_FAILED"},
              {4, "STATUS_FILE_IO_FAILED"},
              {5, "STATUS_BAD_MAGIC"},
              {6, "STATUS_BAD_VERSION"},
              {7, "STATUS_BAD_HEADER"},
              {8, "STATUS_CRC_MISMATCH"},
              {12, "STATUS_BAD_ELEMENT_RANGE"},
              {20, "STATUS_STREAM_ERROR"},
              {21, "STATUS_STREAM_LEFTOVER"},
              {23, "STATUS_READ_PROGRAM_FAILED"},
              {24, "STATUS_UNKNOWN_EXECUTABLE"},
              {25, "STATUS_DISASSEMBLY_FAILED"},
              {26, "STATUS_ASSEMBLE_FAILED"},
              {28, "STATUS_TRIM_FAILED"}};
  // The rows hold plain numbers and not the enumerators, so renumbering a status fails here.
  for (const Row& row : rows) EXPECT_STREQ(EngineStatusName(row.value), row.name);
  // Values outside the table are failures that nothing returns.
  for (uint32_t value : {0u, 9u, 10u, 11u, 13u, 19u, 22u, 27u, 29u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(EngineStatusName(value), "UNKNOWN");
    EXPECT_NE(value, static_cast<uint32_t>(STATUS_OK));
  }
}
