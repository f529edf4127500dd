/*
 * Builds the chain of subtasks that brings a product file and its signature into the session
 * folder and checks them. Which subtasks are made depends on the files present when execute runs;
 * the signature check is always the last one. Its result comes back through onSigCheckDone, which
 * on a failure discards the files and fails this task. reset drops the subtasks, so that a later
 * execute builds the chain anew.
 */
#include "inidownloadtaskspecification.h"

#include <QDebug>
#include <QFile>
#include <QPointer>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "sessionlayout.h"

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* networkManager,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_networkManager(networkManager),
      m_config(config) {}

QString IniDownloadTaskSpecification::productFileName(int updateType) {
  return SessionLayout::productFileName(updateType);
}

void IniDownloadTaskSpecification::execute() {
  if (!emitMessage(QString("Download / check product ini"))) return;
  makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart() {
  const int type = m_config->m_updateType;
  const QString name = SessionLayout::productFileName(type);
  const QString packed = SessionLayout::packedProductFileName(type);
  qDebug() << "makeSubtasksAndStart" << name << packed;
  const SessionLayout layout = SessionLayout::of(*m_config);
  const QString iniFile = layout.productFilePath(type);
  const QString packedFile = layout.packedProductFilePath(type);
  const QString signatureFile = layout.productSignaturePath(type);
  const int version = m_config->m_versionNumber;

  // self becomes null if this task is destroyed during an addSubTask call. Each such call is
  // followed by a test of it, before any member is used again.
  QPointer<IniDownloadTaskSpecification> self(this);
  // The check takes the share that the downloads leave: 1.0 when both files are present, 0.6667
  // when one is missing and 0.3334 when both are.
  qreal checkWeight = 1.0;
  // Only presence counts here. What a file left by an earlier run contains is judged by the
  // signature check below.
  if (!QFile::exists(iniFile)) {
    qDebug() << "Requesting" << packed;
    addSubTask(new DownloadTaskSpecification(m_networkManager, packed, version, packedFile, -1,
                                             0.3333, this));
    if (!self) return;
    auto* unpack = new FileUnpackTaskSpecification_lzma2(nullptr, packedFile, iniFile, this, 1.0);
    // Set before the subtasks start, because the unpack task copies the limit into its work item
    // when it creates that. The bound is 67,108,864 bytes.
    unpack->m_restoredLimit = kProductFileLimit;
    addSubTask(unpack);
    if (!self) return;
    checkWeight = 1.0 - 0.3333;
  }
  if (!QFile::exists(signatureFile)) {
    const QString signature = SessionLayout::productSignatureName(type);
    qDebug() << "Requesting" << signature;
    addSubTask(new DownloadTaskSpecification(m_networkManager, signature, version, signatureFile,
                                             -1, 0.3333, this));
    if (!self) return;
    checkWeight = checkWeight - 0.3333;
  }
  auto* check = new CheckSignatureTaskSpecification(iniFile, QString(), true, this, checkWeight);
  connect(check, &CheckSignatureTaskSpecification::checkDone, this,
          &IniDownloadTaskSpecification::onSigCheckDone);
  addSubTask(check);
  if (!self) return;
  // The state is set first, so that anything the subtasks report during startSubTasks already
  // meets a running task.
  m_state = TASK_RUNNING;
  startSubTasks();
}

// A passed check needs nothing here. On a failure the files are removed before the message is
// sent, because a false from emitMessage ends the method at once.
void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*) {
  if (pass) return;
  qDebug() << "Failed to verify product ini, aborting";
  // Files present are used as they are at the next start; a product file or signature
  // that fails the check would fail it again at every start with this target version.
  SessionLayout::of(*m_config).removeProductFile(
      m_config->m_updateType, "Discarding the product file that failed its check");
  if (!emitMessage(QString("Could not verify the product ini file. Aborting"))) return;
  setFailed();
}

void IniDownloadTaskSpecification::reset() {
  // makeSubtasksAndStart only adds subtasks. Without this, a second execute would put its new
  // chain behind the old one.
  deleteSubTasks();
  TaskSpecification::reset();
}
