#include "inidownloadtaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QPointer>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "containedpath.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

namespace {
const char kPackedSuffix[] = "._lzma2_";
const char kSignatureSuffix[] = ".sig";
}  // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* networkManager,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_networkManager(networkManager),
      m_config(config) {}

QString IniDownloadTaskSpecification::productFileName(int updateType) {
  if (updateType == 1) return "kv3_" + Configuration::getDefaultClientType(1) + ".ini";
  return Configuration::getDefaultClientType(0) + ".ini";
}

void IniDownloadTaskSpecification::discardProductFile(const QString& sessionDir, int updateType,
                                                      const char* reason) {
  const QString iniFile = QDir(sessionDir).filePath(productFileName(updateType));
  for (const QString& file : {iniFile, iniFile + kPackedSuffix, iniFile + kSignatureSuffix}) {
    if (!ContainedPath::isTaken(file)) continue;
    const bool removed = QFile::remove(file);
    qDebug() << reason << file << removed;
  }
}

void IniDownloadTaskSpecification::execute() {
  if (!emitMessage(QString("Download / check product ini"))) return;
  makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart() {
  const QString name = productFileName(m_config->m_updateType);
  const QString packed = name + kPackedSuffix;
  qDebug() << "makeSubtasksAndStart" << name << packed;
  const QDir session(m_config->m_tempDir);
  const QString iniFile = session.filePath(name);
  const QString signatureFile = iniFile + kSignatureSuffix;
  const int version = m_config->m_versionNumber;

  QPointer<IniDownloadTaskSpecification> self(this);
  qreal checkWeight = 1.0;
  if (!QFile::exists(iniFile)) {
    qDebug() << "Requesting" << packed;
    addSubTask(new DownloadTaskSpecification(m_networkManager, packed, version,
                                             session.filePath(packed), -1, 0.3333, this));
    if (!self) return;
    addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, session.filePath(packed), iniFile,
                                                     this, 1.0));
    if (!self) return;
    checkWeight = 1.0 - 0.3333;
  }
  if (!QFile::exists(signatureFile)) {
    qDebug() << "Requesting" << name + kSignatureSuffix;
    addSubTask(new DownloadTaskSpecification(m_networkManager, name + kSignatureSuffix, version,
                                             signatureFile, -1, 0.3333, this));
    if (!self) return;
    checkWeight = checkWeight - 0.3333;
  }
  auto* check = new CheckSignatureTaskSpecification(iniFile, QString(), true, this, checkWeight);
  connect(check, &CheckSignatureTaskSpecification::checkDone, this,
          &IniDownloadTaskSpecification::onSigCheckDone);
  addSubTask(check);
  if (!self) return;
  m_state = TASK_RUNNING;
  startSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification*) {
  if (pass) return;
  qDebug() << "Failed to verify product ini, aborting";
  // Files present are used as they are at the next start; a product file or signature
  // that fails the check would fail it again at every start with this target version.
  discardProductFile(m_config->m_tempDir, m_config->m_updateType,
                     "Discarding the product file that failed its check");
  if (!emitMessage(QString("Could not verify the product ini file. Aborting"))) return;
  setFailed();
}

void IniDownloadTaskSpecification::reset() {
  deleteSubTasks();
  TaskSpecification::reset();
}
