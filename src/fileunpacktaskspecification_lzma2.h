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

  // The most bytes the restored file may have, -1 (the default) for no limit. A file that is
  // unpacked before anything has vouched for it (the product file, ahead of its signature)
  // gets one: a container that declares more fails as any unpack does, before anything is
  // decoded or written.
  qint64 m_restoredLimit = -1;

 public slots:
  ASyncFunc* createFunc() override;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileUnpackFunc_lzma2(const QString& source, const QString& target, qint64 restoredLimit = -1);

  bool run() override;
  // The engine's unpack of source into target, within m_restoredLimit when it is not -1.
  // The engine writes the target only when the whole file was restored; nothing is removed
  // here on failure.
  bool unpackFile(const QString& source, const QString& target);

  qint64 m_restoredLimit;
};
