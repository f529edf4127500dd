/*
 * Hashes data with SHA-1, checks or makes RSA-PSS signatures over the digest, and carries DER keys
 * between memory and files. rsaInit must run before the key and signature functions: it selects
 * the big-number math and fills the two indices that verifying, signing and key making hand to the
 * library. Library status codes pass through throwOnCryptError, while the file helpers throw their
 * own texts.
 */
#include "rsahelper.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

int s_hashIndex = -1;
int s_prngIndex = -1;

// Signing and verifying must use the same salt length: changing it makes signatures made with the
// old value fail the check.
const unsigned long kSaltLength = 8;
const unsigned long kSha1Length = 20;
// Also the step by which readFileToBuffer grows its block.
const unsigned long kKeyFileLimit = 2048;  // far above the DER size of a 4096-bit private key
const int kKeyBytes = 128;                 // a 1024-bit modulus
const long kPublicExponent = 65537;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The hash state is local to the call, so several threads can hash at once. digest must have room
// for 20 bytes.
void sha1(const unsigned char* data, unsigned long length, unsigned char digest[kSha1Length]) {
  hash_state state;
  throwOnCryptError("sha1_init", sha1_init(&state));
  throwOnCryptError("sha1_process", sha1_process(&state, data, length));
  throwOnCryptError("sha1_done", sha1_done(&state, digest));
}

}  // namespace

crypt_exception::crypt_exception(const char* text) : m_text(text) {}

crypt_exception::crypt_exception(const std::string& text) : m_text(text) {}

const char* crypt_exception::what() const noexcept { return m_text.c_str(); }

void throwOnCryptError(const char* operation, int error) {
  if (error == CRYPT_OK) return;
  throw crypt_exception(std::string(operation) + ": " + error_to_string(error));
}

void rsaInit() {
  if (register_prng(&sprng_desc) == -1) throw crypt_exception("Error registering sprng");
  // The RSA functions do their arithmetic through this global descriptor, so it must be set before
  // a key is imported or made.
  ltc_mp = ltm_desc;
  if (register_hash(&sha1_desc) == -1) throw crypt_exception("Error registering sha1");
  s_hashIndex = find_hash("sha1");
  s_prngIndex = find_prng("sprng");
}

int rsaHashIndex() { return s_hashIndex; }

int rsaPrngIndex() { return s_prngIndex; }

void rsaImportKey(rsa_key* key, const unsigned char* data, unsigned long length) {
  // The library checks its arguments by ending the process; an empty key (a key file
  // that could not be read, say) must fail like any other bad key instead.
  if (!data || length == 0) throwOnCryptError("rsa_import", CRYPT_INVALID_ARG);
  throwOnCryptError("rsa_import", rsa_import(data, length, key));
}

bool rsaVerifyData(rsa_key* key, const unsigned char* data, unsigned long length,
                   const unsigned char* signature, unsigned long signatureLength) {
  unsigned char digest[kSha1Length];
  sha1(data, length, digest);
  // The outcome comes in two parts: the return code tells whether the signature could be
  // processed, status whether it matches. Starting at 0 keeps the answer at false unless the
  // library sets 1.
  int status = 0;
  throwOnCryptError("rsa_verify_hash",
                    rsa_verify_hash_ex(signature, signatureLength, digest, kSha1Length,
                                       LTC_PKCS_1_PSS, s_hashIndex, kSaltLength, &status, key));
  return status == 1;
}

void rsaSignData(rsa_key* key, const unsigned char* data, unsigned long length,
                 unsigned char* signature, unsigned long* signatureLength) {
  unsigned char digest[kSha1Length];
  sha1(data, length, digest);
  // The PRNG state may be null because sprng keeps none; it draws from the system's random source.
  throwOnCryptError("rsa_sign_hash", rsa_sign_hash_ex(digest, kSha1Length, signature,
                                                      signatureLength, LTC_PKCS_1_PSS, nullptr,
                                                      s_prngIndex, s_hashIndex, kSaltLength, key));
}

void rsaMakeKey(rsa_key* key) {
  throwOnCryptError("rsa_make_key",
                    rsa_make_key(nullptr, s_prngIndex, kKeyBytes, kPublicExponent, key));
}

void rsaExportKeyToFile(rsa_key* key, int keyType, const std::string& path) {
  unsigned char buffer[kKeyFileLimit];
  // Goes in as the buffer's capacity and comes back as the DER size, so only the bytes in use are
  // written.
  unsigned long length = sizeof(buffer);
  throwOnCryptError("rsa_export", rsa_export(buffer, &length, keyType, key));
  writeBufferToFile(path, buffer, length);
}

void rsaImportKeyFromFile(rsa_key* key, const std::string& path) {
  unsigned char buffer[kKeyFileLimit];
  unsigned long length = 0;
  // A file that cannot be opened reads as empty, which the import rejects.
  if (FilePtr f{std::fopen(path.c_str(), "rb")})
    length = std::fread(buffer, 1, sizeof(buffer), f.get());
  rsaImportKey(key, buffer, length);
}

// *buffer must be null or a block from malloc or realloc, since it goes straight to realloc.
void readFileToBuffer(const std::string& path, unsigned char** buffer, unsigned long* length) {
  *length = 0;
  FilePtr f{std::fopen(path.c_str(), "rb")};
  if (!f) throw crypt_exception("Cannot open file for reading: " + path);
  for (;;) {
    // On failure realloc leaves the old block alone, which stays the caller's.
    auto* grown = static_cast<unsigned char*>(std::realloc(*buffer, *length + kKeyFileLimit));
    if (!grown) throw crypt_exception("Out of memory reading file: " + path);
    *buffer = grown;
    const size_t got = std::fread(*buffer + *length, 1, kKeyFileLimit, f.get());
    *length += got;
    // A short read ends the loop. A file of 5000 bytes arrives as 2048, 2048 and 904, in a block
    // of 6144; one of exactly 2048 takes a second round that reads 0.
    if (got < kKeyFileLimit) break;
  }
}

void writeBufferToFile(const std::string& path, const unsigned char* data, unsigned long length) {
  FilePtr f{std::fopen(path.c_str(), "wb")};
  if (!f) throw crypt_exception("Cannot open file for writing: " + path);
  // The result is kept rather than thrown at once, so that the close below runs either way;
  // release() there stops FilePtr from closing the file a second time.
  const bool written = std::fwrite(data, 1, length, f.get()) == length;
  // Buffered bytes only reach the disk at the close, which can fail too.
  const bool closed = std::fclose(f.release()) == 0;
  if (!written || !closed) throw crypt_exception("Cannot write file: " + path);
}
