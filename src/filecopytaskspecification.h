#pragma once

#include "slowfileopspecification.h"

// Copies one file on the thread pool, replacing a file of the target's name.
class FileCopyTaskSpecification : public SlowFileOpSpecification {
  Q_OBJECT
 public:
  FileCopyTaskSpecification(RollbackDataList* rollbackList, const QString& source,
                            const QString& target, QObject* parent, qreal weight);

  // The failure text for source and target as a text names them.
  static QString failText(const QString& source, const QString& target);

 public slots:
  ASyncFunc* createFunc() override;
};

class FileCopyFunc : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileCopyFunc(const QString& source, const QString& target);

  bool run() override;
};
