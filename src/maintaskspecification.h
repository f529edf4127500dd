#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;
class QNetworkAccessManager;

// The root of one session's task tree. It owns the session's plan and runs the steps of the
// update one after another: the product file, the plan, the downloads, the pre-install
// commands, then in step two the replacement of the client's files and the deletions, or in
// step one the staging of the new updater, and last the post-install commands. The later
// steps are built before the plan exists; each holds a pointer into m_lists and reads it only
// when it starts.
class MainTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  MainTaskSpecification(QNetworkAccessManager* networkManager, Configuration* config,
                        QObject* parent, qreal weight);

  void makeSubtasksAndStart();

  QNetworkAccessManager* m_networkManager;  // the session engine's, not owned
  Configuration* m_config;                  // not owned
  DownloadReplaceLists m_lists;             // the session's plan

 public slots:
  void execute() override;
  void reset() override;

 protected:
  // A run that failed or was cancelled takes the product file and its signature out of the
  // session folder. Kept, a product file that the run failed on (a wrong hash, a path it may
  // not write, an older release's file served in the current one's place) would fail every
  // start with this target version, even against a server mended under that number. The
  // next start fetches them again; the downloads stay and serve again wherever the product
  // file names them with their hash.
  void subtasksDone() override;
};
