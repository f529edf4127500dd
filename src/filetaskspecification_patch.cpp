/*
 * Turns an old file and a patch into a new file as one work item. The specification keeps the
 * paths and the failure text; createFunc hands the paths to a FileFuncPatch, whose run does the
 * work. run first recreates the old file when m_oldCopyFrom is set, then patchFile passes the
 * paths to the kvpatch engine. The engine's status is reduced to a bool, so the reason for a
 * failure is found only in the debug log.
 */
#include "filetaskspecification_patch.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kvpatch/kvpatch.h"

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollbackList,
                                                         const QString& srcFile,
                                                         const QString& patchFile,
                                                         const QString& dstFile, QObject* parent,
                                                         qreal weight)
    : SlowFileOpSpecification(failText(srcFile, dstFile), rollbackList, srcFile, patchFile, dstFile,
                              parent, weight) {
  qDebug() << "FileTaskSpecification_patch"
           << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

QString FileTaskSpecification_patch::failText(const QString& srcFile, const QString& dstFile) {
  // The two-argument arg() fills both places in one pass, so a file name that itself contains "%2"
  // is shown as it is.
  return QString("Could not patch '%1' to '%2'").arg(srcFile, dstFile);
}

ASyncFunc* FileTaskSpecification_patch::createFunc() {
  // m_oldCopyFrom is read here and not in the constructor: a value set after this call does not
  // reach the work item.
  return new FileFuncPatch(m_source, m_patch, m_target, m_oldCopyFrom);
}

FileFuncPatch::FileFuncPatch(const QString& source, const QString& patch, const QString& target,
                             const QString& oldCopyFrom)
    : SlowFileOpFunc(source, patch, target), m_oldCopyFrom(oldCopyFrom) {}

bool FileFuncPatch::run() {
  // The copy has to come before the patch, which reads m_source. With an empty m_oldCopyFrom the
  // file already at m_source is used.
  if (!m_oldCopyFrom.isEmpty()) makeOldCopy();
  return patchFile(m_source, m_patch, m_target);
}

void FileFuncPatch::makeOldCopy() {
  // false is also the normal result when no earlier file stood here, so it is only logged.
  const bool removed = QFile::remove(m_source);
  qDebug() << "Remove" << m_source << removed;
  const QString folder = QFileInfo(m_source).absolutePath();
  const bool exists = QDir(folder).exists();
  qDebug() << "tempOldAbsPath" << folder << exists;
  if (!exists) {
    const bool created = QDir().mkpath(folder);
    qDebug() << "Created" << folder << created;
  }
  const bool copied = QFile::copy(m_oldCopyFrom, m_source);
  qDebug() << "Copy" << m_oldCopyFrom << "->" << m_source << copied;
}

bool FileFuncPatch::patchFile(const QString& oldFile, const QString& patchFile,
                              const QString& newFile) {
  // The byte arrays are named locals because constData() points into them: they must live until
  // the engine call has returned.
  const QByteArray oldPath = oldFile.toUtf8();
  const QByteArray patchPath = patchFile.toUtf8();
  const QByteArray newPath = newFile.toUtf8();
  const bool result =
      ApplyEnsemblePatch(oldPath.constData(), patchPath.constData(), newPath.constData());
  qDebug() << "Patch result" << result;
  return result;
}

bool ApplyEnsemblePatch(const kvpatch::oschar* oldFile, const kvpatch::oschar* patchFile,
                        const kvpatch::oschar* newFile) {
  const kvpatch::EngineStatus status = kvpatch::ApplyEnsembleFiles(oldFile, patchFile, newFile);
  qDebug() << "ApplyEnsemblePatch status =" << static_cast<unsigned>(status);
  switch (status) {
    case kvpatch::STATUS_OK: return true;
    case kvpatch::STATUS_BAD_MAGIC: qDebug() << "Not a kvpatch patch"; break;
    case kvpatch::STATUS_BAD_VERSION: qDebug() << "Wrong version patch"; break;
    case kvpatch::STATUS_BAD_HEADER: qDebug() << "Corrupt patch"; break;
    case kvpatch::STATUS_STREAM_ERROR:
      qDebug() << "Stream error (likely out of memory or disk space)";
      break;
    case kvpatch::STATUS_DISASSEMBLY_FAILED:
      qDebug() << "Disassembly failed (could be because of memory issues)";
      break;
    // Any other status also counts as a failure; only its number, logged above the switch, tells
    // which it was.
    default: break;
  }
  return false;
}
