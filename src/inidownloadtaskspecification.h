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

  // The most bytes a product file may have: it is unpacked before its signature can be
  // checked, so what its packed form declares is checked first. A product file of 100,000
  // entries has about 16.5 MB.
  static constexpr qint64 kProductFileLimit = 64 * 1024 * 1024;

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
