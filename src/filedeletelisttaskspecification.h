#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"

class Configuration;

// Step two's deletions from the plan: one FileDeleteTaskSpecification per entry, one at a
// time. No deletion can fail this step; one that does not succeed leaves a debug line.
//
// The entries come from the product file. An entry whose text would reach outside the
// client folder (see ProductPath::isSafe) is refused with a debug line and gets no task,
// like a deletion that failed.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  FileDeleteListTaskSpecification(QList<DeleteEntry>* deleteList, Configuration* config,
                                  QObject* parent, qreal weight);

  void makeSubtasksAndStart();

  // Whether entryPath names something strictly inside the client folder (ProductPath::isSafe).
  static bool isSafeEntryPath(const QString& entryPath);

  QList<DeleteEntry>* m_deleteList;  // the plan's deleteList, not owned
  Configuration* m_config;           // not owned; only m_clientDir is read

 public slots:
  void execute() override;
  void reset() override;
};
