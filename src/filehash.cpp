#include "filehash.h"

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

FileSha512::Status FileSha512::hash(const QString& path, QString* hex) {
  QFile file(path);
  // Unbuffered: the pieces go from the file to the hash without a copy in between.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return CannotOpen;
  const qint64 size = file.size();
  // OpenSSL's SHA-512 rather than LibTomCrypt's: 1.0 against 0.48 GB/s on one core here, and
  // a session hashes every installed file and every download.
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) return Failed;
  QByteArray buffer(kChunkSize, Qt::Uninitialized);
  qint64 total = 0;
  for (;;) {
    const qint64 n = file.read(buffer.data(), buffer.size());
    if (n < 0) return CannotRead;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(n)) != 1)
      return Failed;
    total += n;
  }
  if (total != size) return CannotRead;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return Failed;
  *hex = QString::fromLatin1(
      QByteArray::fromRawData(reinterpret_cast<const char*>(digest), static_cast<int>(length))
          .toHex());
  return Hashed;
}

bool FileSha512::matches(const QString& hex, const QString& expected) {
  return !hex.isEmpty() && expected.compare(hex, Qt::CaseInsensitive) == 0;
}
