#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// The downloads step: makes the folders the plan's downloads need in the session folder,
// then fetches every file of the plan's download list and checks it against its hash,
// several at once. The first file that fails stops the rest.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  DownloadFileListTaskSpecification(QList<DownloadEntry>* entries, QNetworkAccessManager* manager,
                                    Configuration* config, QObject* parent, qreal weight);

  // Qt opens at most six connections to one server and queues further requests, whose
  // stall clock would run out while they wait; more downloads at once gain nothing.
  static constexpr int kMaxParallel = 6;

  void makeSubtasksAndStart();
  // Makes every folder the downloads need; false after the task has failed.
  bool createDownloadDirs();

  QList<DownloadEntry>* m_entries;  // the main task's download list, not owned
  QNetworkAccessManager* m_manager;
  Configuration* m_config;
  qint64 m_total;  // bytes of all entries, 0 until the children are made

 public slots:
  void execute() override;
  void reset() override;
  // The children's sums, with the plan's byte count as the total.
  void getDownloadProgress(qulonglong& downloadDone, qulonglong& downloadTotal, qulonglong& speed,
                           bool& downloading) override;
};

// One file of the plan: its download, then its hash check.
class DownloadFileTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* manager,
                                Configuration* config, QObject* parent, qreal weight);

  void makeSubtasksAndStart();

  DownloadEntry m_entry;
  QNetworkAccessManager* m_manager;
  Configuration* m_config;

 public slots:
  void execute() override;
  void reset() override;

  // The check's own result ends this task; nothing more to do here.
  void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);
};
