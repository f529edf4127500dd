// Packed files for the task tests, as the release's packer writes them.
#pragma once

#include <QByteArray>

#include "crc.h"
#include "lzma_file.h"
#include "lzmaioout_create.h"
#include "streams.h"

// A directive-1 packed file around content (the plain form, no executables).
inline QByteArray packedFile(const QByteArray& content) {
  const auto* data = reinterpret_cast<const uint8_t*>(content.constData());
  kvpatch::StreamWriter writer;
  const bool ok =
      writer.WriteVarint32(kvpatch::LZMA_FILE_MAGIC) &&
      writer.WriteVarint32(kvpatch::ComputeCrc32(data, static_cast<size_t>(content.size()))) &&
      writer.WriteVarint32(kvpatch::DIRECTIVE_PLAIN) &&
      kvpatch::EncodeLzma2ItemFromMemory(data, static_cast<uint64_t>(content.size()), &writer);
  if (!ok) return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(writer.data()), static_cast<int>(writer.size()));
}
