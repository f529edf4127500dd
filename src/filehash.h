#pragma once

#include <QString>

#include <memory>

// The SHA-512 of a file's content: the one file hash of the updater, behind the hash checks of
// downloads, unpacked and patched files and install commands, and behind the plan compiler's
// comparisons with installed files.
class FileSha512 {
 public:
  enum Status {
    Hashed,  // *hex holds the digest
    // Missing, not readable, or no regular file once links are followed (a folder, a FIFO,
    // a device, a socket), which is never opened: nothing waits on its open or reads it
    // without end.
    CannotOpen,
    CannotRead,  // a read error, or a file whose length changed while it was read
    Failed       // the hash library failed
  };

  // The file is read in pieces of this size, so that a file of any size takes no more memory
  // than one piece, and several files can be hashed at once.
  static constexpr int kChunkSize = 1 << 20;

  // Hashes the file at path; on Hashed, *hex is the digest as 128 lower-case hex digits, and
  // otherwise it is left as it was.
  static Status hash(const QString& path, QString* hex);

  // Frees what the hash library keeps for the calling thread. A pool thread may live until
  // the process ends, where that would stay behind; the next hash() makes it anew. For the
  // end of a piece of work that hashed on a thread the work does not own.
  static void releaseThreadState();

  // Whether a digest from hash() is the hex text expected, in any case. An empty digest (no
  // file) matches nothing, and neither does a text with a blank or other character around it.
  static bool matches(const QString& hex, const QString& expected);
};

// The SHA-512 digests of files, computed ahead of their use on the global thread pool, a few
// at a time, in the order the files were queued. The one who queued them takes each result
// when it needs it, in any order; a result not computed yet is waited for, and one whose
// work has not begun is computed by the taker itself, so that a pool with no thread to spare
// only loses the lead, never the result. Every result serves one take().
//
// Files that the owner may write meanwhile are queued with mayChange: after changed(), a
// result whose reading began before it is computed again when taken.
//
// add(), take() and changed() belong to one thread, the owner's; the destructor drops the
// work not begun and waits for the work that runs, so no file is read after it.
class FileHashQueue {
 public:
  // How many files are hashed at once besides the owner's own: each holds one piece of
  // FileSha512::kChunkSize.
  static constexpr int kDefaultWorkers = 4;

  explicit FileHashQueue(int workers = kDefaultWorkers);
  ~FileHashQueue();
  FileHashQueue(const FileHashQueue&) = delete;
  FileHashQueue& operator=(const FileHashQueue&) = delete;

  void add(const QString& path, bool mayChange = false);
  // The digest of path's content as FileSha512::hash gives it, or an empty text when the
  // file cannot be hashed. The first queued result for path that is not taken yet serves;
  // without one the file is hashed here.
  QString take(const QString& path);
  // Files queued with mayChange may have been written since.
  void changed();
  // How many queued results are computed and not taken yet.
  int ready() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};
