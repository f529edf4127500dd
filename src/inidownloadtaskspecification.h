#pragma once

#include <QString>

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// The first step of every run: makes sure that the session folder holds the release's
// product file and its signature, fetching what is missing (the product file travels
// packed), and that the signature verifies with the key built into the updater. A product
// file that does not verify ends the run; it is deleted with its packed form and its
// signature, so that the next start fetches them again.
class IniDownloadTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  IniDownloadTaskSpecification(QNetworkAccessManager* networkManager, Configuration* config,
                               QObject* parent, qreal weight);

  void makeSubtasksAndStart();
  // "kv3_client_macosx.ini" in step two, "update_macosx.ini" in step one (SessionLayout's).
  static QString productFileName(int updateType);

  QNetworkAccessManager* m_networkManager;  // not owned
  Configuration* m_config;                  // not owned

 public slots:
  void execute() override;
  void reset() override;

  void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);
};
