#include "filehash.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRunnable>
#include <QThreadPool>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "descriptorio.h"

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct OpenDescriptor {
  const int fd;
  ~OpenDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Fetched once: EVP_sha512() would look the algorithm up again for every file, which costs
// as much as hashing a small file.
const EVP_MD* sha512Digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return digest;
}

}  // namespace

FileSha512::Status FileSha512::hash(const QString& path, QString* hex) {
  qint64 size = 0;
  const OpenDescriptor file{openRegularFile(path, &size)};
  if (file.fd < 0) return CannotOpen;
  // OpenSSL's SHA-512 rather than LibTomCrypt's: 1.0 against 0.48 GB/s on one core here, and
  // a session hashes every installed file and every download.
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  const EVP_MD* digestType = sha512Digest();
  if (!context || !digestType || EVP_DigestInit_ex(context.get(), digestType, nullptr) != 1)
    return Failed;
  // No further than the size the file had when it was opened.
  QByteArray buffer(kChunkSize, Qt::Uninitialized);
  for (qint64 total = 0; total < size;) {
    const ssize_t n = ::read(file.fd, buffer.data(),
                             static_cast<size_t>(qMin<qint64>(buffer.size(), size - total)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CannotRead;  // an error, or shorter than it was
    if (EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(n)) != 1)
      return Failed;
    total += n;
  }
  struct stat after;
  if (::fstat(file.fd, &after) != 0 || after.st_size != size)
    return CannotRead;  // its length changed
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return Failed;
  *hex = QString::fromLatin1(
      QByteArray::fromRawData(reinterpret_cast<const char*>(digest), static_cast<int>(length))
          .toHex());
  return Hashed;
}

void FileSha512::releaseThreadState() { OPENSSL_thread_stop(); }

bool FileSha512::matches(const QString& hex, const QString& expected) {
  return !hex.isEmpty() && expected.compare(hex, Qt::CaseInsensitive) == 0;
}

namespace {

struct Job {
  enum Stage { Queued, Running, Done };
  QString path;
  bool mayChange = false;
  Stage stage = Queued;
  quint64 begunAt = 0;  // the queue's generation when its reading began
  QString hex;          // empty when the file could not be hashed
};

QString hashOf(const QString& path) {
  QString hex;
  return FileSha512::hash(path, &hex) == FileSha512::Hashed ? hex : QString();
}

}  // namespace

struct FileHashQueue::State {
  std::mutex mutex;
  std::condition_variable progressed;      // a job done, or a worker ended
  std::vector<std::shared_ptr<Job>> jobs;  // in queue order
  size_t next = 0;                         // no job before it is still queued
  // Jobs not taken yet, by path, in queue order.
  QHash<QString, QList<std::shared_ptr<Job>>> byPath;
  int maxWorkers = 1;
  int workers = 0;  // handed to the pool and not ended
  int busy = 0;     // of those, the ones that hash a file now
  bool closed = false;
  quint64 generation = 0;

  // The next queued job, marked running; null when there is none. Called locked.
  std::shared_ptr<Job> nextQueued() {
    while (next < jobs.size() && jobs[next]->stage != Job::Queued) ++next;
    if (next == jobs.size()) return nullptr;
    std::shared_ptr<Job> job = jobs[next++];
    job->stage = Job::Running;
    job->begunAt = generation;
    return job;
  }

  // A worker: hashes queued files one after another until none is left, or the queue is
  // closed.
  static void work(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      std::shared_ptr<Job> job = state->closed ? nullptr : state->nextQueued();
      if (!job) break;
      ++state->busy;
      lock.unlock();
      const QString hex = hashOf(job->path);
      lock.lock();
      --state->busy;
      job->hex = hex;
      job->stage = Job::Done;
      state->progressed.notify_all();
    }
    lock.unlock();
    FileSha512::releaseThreadState();
    lock.lock();
    --state->workers;
    state->progressed.notify_all();
  }
};

FileHashQueue::FileHashQueue(int workers) : m_state(std::make_shared<State>()) {
  m_state->maxWorkers = qMax(0, workers);
}

FileHashQueue::~FileHashQueue() {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->closed = true;
  // A worker the pool has not started yet finds the queue closed; the state outlives us.
  m_state->progressed.wait(lock, [this] { return m_state->busy == 0; });
}

void FileHashQueue::add(const QString& path, bool mayChange) {
  auto job = std::make_shared<Job>();
  job->path = path;
  job->mayChange = mayChange;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->jobs.push_back(job);
  m_state->byPath[path].append(job);
  if (m_state->workers >= m_state->maxWorkers) return;
  ++m_state->workers;
  std::shared_ptr<State> state = m_state;
  QThreadPool::globalInstance()->start(QRunnable::create([state] { State::work(state); }));
}

QString FileHashQueue::take(const QString& path) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  auto found = m_state->byPath.find(path);
  if (found == m_state->byPath.end()) {
    lock.unlock();
    return hashOf(path);
  }
  const std::shared_ptr<Job> job = found->takeFirst();
  if (found->isEmpty()) m_state->byPath.erase(found);
  if (job->stage == Job::Queued) {
    // Not begun: hashed here rather than waited for.
    job->stage = Job::Done;
    lock.unlock();
    return hashOf(path);
  }
  m_state->progressed.wait(lock, [&] { return job->stage == Job::Done; });
  const bool stale = job->mayChange && job->begunAt != m_state->generation;
  const QString hex = job->hex;
  job->hex.clear();
  lock.unlock();
  return stale ? hashOf(path) : hex;
}

void FileHashQueue::changed() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  ++m_state->generation;
}

int FileHashQueue::ready() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  int n = 0;
  for (const auto& jobs : qAsConst(m_state->byPath))
    for (const std::shared_ptr<Job>& job : jobs) n += job->stage == Job::Done ? 1 : 0;
  return n;
}
