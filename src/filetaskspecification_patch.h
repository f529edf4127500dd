#pragma once

#include "kvpatch/kvpatch.h"
#include "slowfileopspecification.h"

// Applies an ensemble patch to an installed file on the thread pool, writing the new file.
class FileTaskSpecification_patch : public SlowFileOpSpecification {
  Q_OBJECT
 public:
  FileTaskSpecification_patch(RollbackDataList* rollbackList, const QString& srcFile,
                              const QString& patchFile, const QString& dstFile, QObject* parent,
                              qreal weight);

  // The failure text for the old file and the new one as a text names them.
  static QString failText(const QString& srcFile, const QString& dstFile);

  // When set, the work item first makes the old file (srcFile) as a copy of this installed
  // file, on the pool: a copy of a large executable would hold up the window.
  QString m_oldCopyFrom;

 public slots:
  ASyncFunc* createFunc() override;
};

class FileFuncPatch : public SlowFileOpFunc {
  Q_OBJECT
 public:
  FileFuncPatch(const QString& source, const QString& patch, const QString& target,
                const QString& oldCopyFrom = QString());

  bool run() override;
  bool patchFile(const QString& oldFile, const QString& patchFile, const QString& newFile);
  // The old file anew from the installed one: what stands at m_source goes first (a copy
  // never overwrites), its folder is made when missing. The result is not tested; without
  // its old file the patch fails.
  void makeOldCopy();

  QString m_oldCopyFrom;
};

// The engine's patch of oldFile by patchFile into newFile (UTF-8 paths); true on success.
// The engine's status goes to the debug log, with a text for the failures users report.
bool ApplyEnsemblePatch(const kvpatch::oschar* oldFile, const kvpatch::oschar* patchFile,
                        const kvpatch::oschar* newFile);
