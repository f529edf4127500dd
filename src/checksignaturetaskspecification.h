#pragma once

#include <QByteArray>
#include <QString>

#include "asynctaskspecification.h"
#include "filehash.h"

// Checks one file on the thread pool: against an expected SHA-512 when one is given,
// otherwise against the RSA signature beside it (SessionLayout::signatureName) and the key built
// into the updater.
// checkDone goes out before the state changes. With m_failIsFatal false a failed check
// still ends the task `finished`; only the message and checkDone tell otherwise.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification {
  Q_OBJECT
 public:
  CheckSignatureTaskSpecification(const QString& file, const QString& expectedHash,
                                  bool failIsFatal, QObject* parent, qreal weight);

  // The failure text for a file as a text names it.
  static QString failText(const QString& file);

  QString m_file;
  QString m_expectedHash;  // hex; empty selects the signature check
  bool m_failIsFatal;
  // The file the failure text names, when the file checked is a stand-in for it (a file
  // written under a temporary name before it takes its place); m_file when empty.
  QString m_reportedFile;

 public slots:
  ASyncFunc* createFunc() override;
  void runDone(bool pass) override;

 signals:
  void checkDone(bool pass, CheckSignatureTaskSpecification* task);
};

// The check itself. The plan compiler also builds these on its own thread and calls
// run() directly, with nothing connected.
class CheckSigFunc : public ASyncFunc {
  Q_OBJECT
 public:
  CheckSigFunc(const QString& file, const QString& hash);

  // The hash check reads its file in pieces of this size (FileSha512); the signature check
  // reads its file whole, as the signature covers it in one piece.
  static constexpr int kHashChunkSize = FileSha512::kChunkSize;

  // Whether hash (hex, in any case) is the SHA-512 of an empty file.
  static bool isEmptyFileHash(const QString& hash);

  bool run() override;
  bool checkHash();
  bool checkRSA();
  bool readFile(const QString& path, QByteArray& data);

  // Verifies signature over data with the DER public key publicKey. Throws
  // crypt_exception when the key does not import or the library rejects the signature.
  static bool verifySignature(const QByteArray& publicKey, const QByteArray& data,
                              const QByteArray& signature);
  // The DER RSAPublicKey built into the updater.
  static QByteArray builtInPublicKey();

  QString m_file;
  QString m_hash;
};
