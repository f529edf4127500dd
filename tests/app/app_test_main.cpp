// main of the in-process Qt test programs: a QApplication, a private temporary directory
// (TMPDIR) and a private configuration folder (KV3_CONFIG_DIR) for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "updatechecker.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir privateTemp(QDir::tempPath() + QStringLiteral("/kvtest_XXXXXX"));
  if (!privateTemp.isValid()) return 3;
  const QString temp = privateTemp.path() + QStringLiteral("/tmp");
  const QString config = privateTemp.path() + QStringLiteral("/config");
  QDir().mkpath(temp);
  QDir().mkpath(config);
  qputenv("TMPDIR", QFile::encodeName(temp));
  qputenv("KV3_CONFIG_DIR", QFile::encodeName(config));
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
    HTTPDownloader::stopAll(5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return result;
}
