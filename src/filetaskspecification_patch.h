#pragma once

#include "engine_types.h"
#include "slowfileopspecification.h"

// Applies an ensemble patch to an installed file on the thread pool, writing the new file.
class FileTaskSpecification_patch : public SlowFileOpSpecification {
  Q_OBJECT
 public:
  FileTaskSpecification_patch(RollbackDataList* rollbackList, const QString& srcFile,
                              const QString& patchFile, const QString& dstFile, QObject* parent,
                              qreal weight);

 public slots:
  ASyncFunc* createFunc() override;
};

class FileFuncPatch : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileFuncPatch(const QString& source, const QString& patch, const QString& target);

  bool run() override;
  bool patchFile(const QString& oldFile, const QString& patchFile, const QString& newFile);
};

// The engine's patch of oldFile by patchFile into newFile (UTF-8 paths); true on success.
// The engine's status goes to the debug log, with a text for the failures users report.
bool ApplyEnsemblePatch(const kvpatch::oschar* oldFile, const kvpatch::oschar* patchFile,
                        const kvpatch::oschar* newFile);
