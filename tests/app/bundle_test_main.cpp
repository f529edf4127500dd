// main of the tests that need an install folder: the program copies itself into a client
// bundle tree under a private folder and runs the copy with the same arguments, so that the
// copy's install folder (three levels above its own) belongs to the test alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QProcess>

#include "bundletree.h"
#include "updatechecker.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (!QCoreApplication::applicationDirPath().endsWith(
          QLatin1String("/update.app/Contents/MacOS"))) {
    BundleTree tree(QCoreApplication::applicationFilePath(), QStringLiteral("bundle_tests"));
    if (!tree.isValid()) return 3;
    QProcess copy;
    copy.setProcessEnvironment(tree.environment());
    copy.setProcessChannelMode(QProcess::ForwardedChannels);
    copy.start(tree.updater(), QCoreApplication::arguments().mid(1));
    if (!copy.waitForFinished(-1) || copy.exitStatus() != QProcess::NormalExit) return 3;
    return copy.exitCode();
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  HTTPDownloader::stopAll(5000);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}
