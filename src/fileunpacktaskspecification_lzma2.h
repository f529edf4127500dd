#pragma once

#include "slowfileopspecification.h"

// Unpacks a file packed in the engine's container (an LZMA2 payload, optionally with
// encoded executables and a byte diff) on the thread pool.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification {
  Q_OBJECT
 public:
  FileUnpackTaskSpecification_lzma2(RollbackDataList* rollbackList, const QString& source,
                                    const QString& target, QObject* parent, qreal weight);

  // The failure text for source and target as a text names them.
  static QString failText(const QString& source, const QString& target);

 public slots:
  ASyncFunc* createFunc() override;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileUnpackFunc_lzma2(const QString& source, const QString& target);

  bool run() override;
  // The engine's unpack of source into target. The engine writes the target only when the
  // whole file was restored; nothing is removed here on failure.
  bool unpackFile(const QString& source, const QString& target);
};
