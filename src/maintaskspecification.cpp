/*
 * Builds and starts the ordered steps of one update run, branching on m_updateType, and clears up
 * after them. execute() announces the run and, unless emitMessage returns false, goes on to build
 * the steps. They share m_lists: the second step fills it and later ones read it through pointers.
 */
#include "maintaskspecification.h"

#include <QDebug>

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "sessionlayout.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* networkManager,
                                             Configuration* config, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_networkManager(networkManager),
      m_config(config) {}

void MainTaskSpecification::execute() {
  if (!emitMessage(QString("Starting update process for ") +
                   (m_config->m_updateType != 0 ? "client" : "updater")))
    return;
  makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart() {
  // The last argument is the step's share of the progress. The shares add up to 1.2 when
  // m_updateType is 1 and to 1.15 otherwise, so the total can pass 1.
  addSubTask(new IniDownloadTaskSpecification(m_networkManager, m_config, this, 0.1));
  // A successful plan is assigned into these same list objects, so the addresses handed to the
  // later steps stay valid.
  addSubTask(new MakeDownloadReplaceListTaskSpecification(m_config, &m_lists, this, 0.05));
  addSubTask(new DownloadFileListTaskSpecification(&m_lists.downloadList, m_networkManager,
                                                   m_config, this, 0.4));
  addSubTask(new PrePostInstallListTaskSpecification(&m_lists.preInstallList, m_config, this, 0.1));
  if (m_config->m_updateType == 1) {
    addSubTask(new FileReplaceListTaskSpecification(&m_lists.replaceList, &m_lists.deleteList,
                                                    m_config, this, 0.4));
    addSubTask(new FileDeleteListTaskSpecification(&m_lists.deleteList, m_config, this, 0.05));
  } else {
    addSubTask(new UpdateSelfUnzipTaskSpecification(&m_lists.replaceList, m_config, this, 0.4));
  }
  addSubTask(
      new PrePostInstallListTaskSpecification(&m_lists.postInstallList, m_config, this, 0.1));
  m_state = TASK_RUNNING;
  startSubTasks();
}

void MainTaskSpecification::subtasksDone() {
  if (subTasksResult() != TASK_FINISHED) {
    SessionLayout::of(*m_config).removeProductFile(
        m_config->m_updateType, "Discarding the product file of a run that did not finish");
  }
  ComposedTaskSpecification::subtasksDone();
}

void MainTaskSpecification::reset() {
  // The steps go first because they hold pointers into m_lists.
  deleteSubTasks();
  m_lists.clear();
  TaskSpecification::reset();
}
