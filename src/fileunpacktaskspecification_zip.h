#pragma once

#include "slowfileopspecification.h"

// Unpacks a gzip file on the thread pool. A failed unpack leaves no target behind.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification {
  Q_OBJECT
 public:
  FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList, const QString& source,
                                  const QString& target, QObject* parent, qreal weight);

  // The failure text for source and target as a text names them.
  static QString failText(const QString& source, const QString& target);

 public slots:
  ASyncFunc* createFunc() override;
};

class FileUnpackFunc_Zip : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileUnpackFunc_Zip(const QString& source, const QString& target);

  bool run() override;
  // Streams the gzip file source into target (output first, input second) in blocks of
  // 16 KiB. Input that is not gzip data at all is copied as it is, as zlib reads it.
  bool unzipFile(const QString& target, const QString& source);
};
