#pragma once

#include <QString>

// The SHA-512 of a file's content: the one file hash of the updater, behind the hash checks of
// downloads, unpacked and patched files and install commands, and behind the plan compiler's
// comparisons with installed files.
class FileSha512 {
 public:
  enum Status {
    Hashed,      // *hex holds the digest
    CannotOpen,  // missing, a folder, or not readable
    CannotRead,  // a read error, or a file whose length changed while it was read
    Failed       // the hash library failed
  };

  // The file is read in pieces of this size, so that a file of any size takes no more memory
  // than one piece, and several files can be hashed at once.
  static constexpr int kChunkSize = 1 << 20;

  // Hashes the file at path; on Hashed, *hex is the digest as 128 lower-case hex digits, and
  // otherwise it is left as it was.
  static Status hash(const QString& path, QString* hex);

  // Whether a digest from hash() is the hex text expected, in any case. An empty digest (no
  // file) matches nothing, and neither does a text with a blank or other character around it.
  static bool matches(const QString& hex, const QString& expected);
};
