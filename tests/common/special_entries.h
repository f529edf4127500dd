// Entries that are not regular files, as a broken or hostile client folder or session folder
// may hold them where a file of the release belongs, and a way to run code that must neither
// wait on their open (a FIFO's waits for a writer) nor read them without end (a device's).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "wait_bound.h"

enum class SpecialEntry {
  Fifo,
  Socket,
  LinkToFifo,
  LinkToDevice,  // a link to /dev/zero, which reads without end
};

inline const char* specialEntryName(SpecialEntry kind) {
  switch (kind) {
    case SpecialEntry::Fifo: return "Fifo";
    case SpecialEntry::Socket: return "Socket";
    case SpecialEntry::LinkToFifo: return "LinkToFifo";
    case SpecialEntry::LinkToDevice: return "LinkToDevice";
  }
  return "?";
}

// Makes an entry of kind at path (whose folder exists); a link's FIFO lies beside it, at
// path + ".fifo". False when it cannot be made.
inline bool makeSpecialEntry(SpecialEntry kind, const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  switch (kind) {
    case SpecialEntry::Fifo: return ::mkfifo(name.constData(), 0644) == 0;
    case SpecialEntry::LinkToFifo: {
      const QByteArray fifo = name + ".fifo";
      return ::mkfifo(fifo.constData(), 0644) == 0 && ::symlink(fifo.constData(), name) == 0;
    }
    case SpecialEntry::LinkToDevice: return ::symlink("/dev/zero", name.constData()) == 0;
    case SpecialEntry::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (static_cast<size_t>(name.size()) >= sizeof(address.sun_path)) return false;
      std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      // The socket's entry stays after the close: nothing listens there any more.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      return bound;
    }
  }
  return false;
}

// Runs work on a thread of its own and waits for its end, within the wait bound; true and
// *result when it ended. A work that hangs is left to itself, with nothing of the caller's.
template <class Result>
bool endsWithin(std::function<Result()> work, Result* result) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    Result result{};
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work] {
    Result r = work();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->result = std::move(r);
    shared->done = true;
    shared->ended.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->ended.wait_for(lock, std::chrono::milliseconds(kvtest::waitMs()),
                              [&] { return shared->done; }))
    return false;
  *result = shared->result;
  return true;
}
