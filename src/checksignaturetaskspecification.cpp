/*
 * Checks a file by SHA-512 or by RSA signature on a pool thread and turns the verdict into the end
 * of a task. createFunc hands the path and hash to a CheckSigFunc, whose run() picks the check;
 * the result comes back through the event queue to runDone, which reports it and then sets the
 * state. Problems with reading a file travel as messages, while the verdict itself is a plain
 * bool.
 */
#include "checksignaturetaskspecification.h"

#include <QDebug>
#include <QPointer>

#include <unistd.h>

#include <limits>

#include "descriptorio.h"
#include "filehash.h"
#include "kv_builtin_public_key.h"
#include "rsahelper.h"
#include "sessionlayout.h"

namespace {

// Owns a key that imported successfully. A failed import is never wrapped: the library
// has already released that key.
class ImportedKey {
 public:
  // A failed import throws out of this constructor. The destructor of an object that was never
  // completed does not run, so rsa_free is not called on a key the library has already released.
  ImportedKey(const QByteArray& der) {
    rsaImportKey(&m_key, reinterpret_cast<const unsigned char*>(der.constData()),
                 static_cast<unsigned long>(der.size()));
  }
  ~ImportedKey() { rsa_free(&m_key); }
  // A copy would free the same key twice.
  ImportedKey(const ImportedKey&) = delete;
  ImportedKey& operator=(const ImportedKey&) = delete;

  rsa_key* get() { return &m_key; }

 private:
  rsa_key m_key;
};

}  // namespace

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& file,
                                                                 const QString& expectedHash,
                                                                 bool failIsFatal, QObject* parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_file(file),
      m_expectedHash(expectedHash),
      m_failIsFatal(failIsFatal) {}

QString CheckSignatureTaskSpecification::failText(const QString& file) {
  return QString("Signature check failed for %1").arg(file);
}

ASyncFunc* CheckSignatureTaskSpecification::createFunc() {
  // The work item gets its own copies of both strings, so run() never has to touch the task from
  // the pool thread.
  return new CheckSigFunc(m_file, m_expectedHash);
}

void CheckSignatureTaskSpecification::runDone(bool pass) {
  if (m_state != TASK_RUNNING) return;
  // A receiver of checkDone may delete this task. The guard is then null, and no member may be
  // used after the signal.
  QPointer<CheckSignatureTaskSpecification> self(this);
  if (pass) {
    emit checkDone(true, this);
    if (self) setFinished();
    return;
  }
  qDebug() << "Signature check failed for" << m_file;
  // The message goes out before checkDone, so the text is already reported when receivers react to
  // the failure.
  if (!emitMessage(failText(m_reportedFile.isEmpty() ? m_file : m_reportedFile))) return;
  emit checkDone(false, this);
  if (!self) return;
  if (m_failIsFatal)
    setFailed();
  else
    setFinished();
}

CheckSigFunc::CheckSigFunc(const QString& file, const QString& hash) : m_file(file), m_hash(hash) {}

bool CheckSigFunc::isEmptyFileHash(const QString& hash) {
  static const QString kEmpty = QStringLiteral(
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
      "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  return hash.compare(kEmpty, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::run() {
  if (m_hash.isEmpty()) return checkRSA();
  const bool pass = checkHash();
  // Comes after the hash whether it passed or not, and on the thread that computed it; hence the
  // result is kept in a variable first.
  FileSha512::releaseThreadState();
  return pass;
}

bool CheckSigFunc::readFile(const QString& path, QByteArray& data) {
  // Only a regular file: a FIFO's open would wait for a writer, a device reads without end.
  qint64 size = 0;
  const int fd = openRegularFile(path, &size);
  if (fd < 0) {
    emit message(QString("Could not open file %1 for reading").arg(path));
    return false;
  }
  // A QByteArray holds less than 2 GiB; a larger file cannot be checked.
  if (size <= std::numeric_limits<int>::max()) data = readAtMost(fd, static_cast<int>(size));
  ::close(fd);
  // A 3 GiB file was never read and fails on its size; a file that shrank after it was opened
  // fails because fewer bytes came back than size. An empty file passes with 0 equal to 0.
  if (size > std::numeric_limits<int>::max() || data.size() != size) {
    emit message(QString("could not read file %1 correctly").arg(path));
    return false;
  }
  return true;
}

bool CheckSigFunc::checkHash() {
  // Hashed piece by piece: installed files and downloads can be hundreds of megabytes,
  // and two checks may run at once.
  QString hex;
  switch (FileSha512::hash(m_file, &hex)) {
    case FileSha512::Hashed: return FileSha512::matches(hex, m_hash);
    case FileSha512::CannotOpen:
      emit message(QString("Could not open file %1 for reading").arg(m_file));
      return false;
    case FileSha512::CannotRead:
      emit message(QString("could not read file %1 correctly").arg(m_file));
      return false;
    // The only outcome that sends no message from here; the check just fails.
    case FileSha512::Failed: break;
  }
  return false;
}

bool CheckSigFunc::checkRSA() {
  QByteArray data;
  if (!readFile(m_file, data)) {
    qDebug() << "RSA check failed, could not read" << m_file;
    return false;
  }
  // The signature is read only once the file itself has been, so a missing file yields one
  // message, not two.
  const QString sigFile = SessionLayout::signatureName(m_file);
  QByteArray signature;
  if (!readFile(sigFile, signature)) {
    qDebug() << "RSA check failed, could not read" << sigFile;
    return false;
  }
  try {
    const bool ok = verifySignature(builtInPublicKey(), data, signature);
    qDebug() << "RSA check" << ok;
    return ok;
  } catch (const crypt_exception& e) {
    // A rejected signature arrives as an exception, not only as false. It is caught here because
    // run() may be called directly, without the catch in ASyncRun::run.
    qDebug() << "RSA check failed, caught exception" << e.what();
    return false;
  }
}

bool CheckSigFunc::verifySignature(const QByteArray& publicKey, const QByteArray& data,
                                   const QByteArray& signature) {
  // Freed on every way out, also when the verification throws.
  ImportedKey key(publicKey);
  return rsaVerifyData(key.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long>(data.size()),
                       reinterpret_cast<const unsigned char*>(signature.constData()),
                       static_cast<unsigned long>(signature.size()));
}

QByteArray CheckSigFunc::builtInPublicKey() {
  // Wraps the array without copying it, which works because the key's bytes outlive every
  // QByteArray made from them.
  return QByteArray::fromRawData(reinterpret_cast<const char*>(kBuiltInPublicKey),
                                 sizeof(kBuiltInPublicKey));
}
