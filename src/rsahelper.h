#pragma once

#include <exception>
#include <string>

#include <tomcrypt.h>

// Signature verification over LibTomCrypt with LibTomMath: RSASSA-PSS of PKCS #1 v2.1
// with SHA-1 (also the MGF1 hash) and a salt of 8 bytes. Every failure of the library or
// of a file is thrown as a crypt_exception; nothing returns an error code.

class crypt_exception : public std::exception {
 public:
  explicit crypt_exception(const char* text);
  explicit crypt_exception(const std::string& text);

  const char* what() const noexcept override;

 private:
  std::string m_text;
};

// Sets up the library once, before any check runs; later calls change nothing. Afterwards
// the registered tables are only read, so checks may verify on several threads at once.
void rsaInit();

// Imports a DER key (PKCS #1 RSAPublicKey or RSAPrivateKey, or a SubjectPublicKeyInfo).
// On success the caller owns the key and releases it with rsa_free. On failure it throws,
// and the library has already released whatever it had taken: freeing it again would
// corrupt memory.
void rsaImportKey(rsa_key* key, const unsigned char* data, unsigned long length);

// True when signature is a valid PSS signature of data. A well-formed signature that does
// not match gives false; one the library rejects (a length other than the modulus', a
// malformed encoding) throws.
bool rsaVerifyData(rsa_key* key, const unsigned char* data, unsigned long length,
                   const unsigned char* signature, unsigned long signatureLength);

// Throws "<operation>: <library text>" unless error is CRYPT_OK.
void throwOnCryptError(const char* operation, int error);

// Not used by the updater itself; for making keys and signatures with the same scheme.

// signatureLength: in, the buffer's size; out, the signature's length.
void rsaSignData(rsa_key* key, const unsigned char* data, unsigned long length,
                 unsigned char* signature, unsigned long* signatureLength);
void rsaMakeKey(rsa_key* key);
// keyType is PK_PUBLIC or PK_PRIVATE.
void rsaExportKeyToFile(rsa_key* key, int keyType, const std::string& path);
void rsaImportKeyFromFile(rsa_key* key, const std::string& path);
// buffer: in/out, grown with realloc and owned by the caller (also when this throws).
void readFileToBuffer(const std::string& path, unsigned char** buffer, unsigned long* length);
void writeBufferToFile(const std::string& path, const unsigned char* data, unsigned long length);

// The indices that rsaInit found; -1 before it ran.
int rsaHashIndex();
int rsaPrngIndex();
