// The window's form, its version label, its progress bar and its fatal receivers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTimer>

#include "boxanswerer.h"
#include "configuration.h"
#include "mainwindow.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"

namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(UpdateIniData::getIniPath()); }
  Configuration config;
};

TEST_F(MainWindowTest, FormHasItsWidgetsAndTexts) {
  MainWindow window(&config);
  EXPECT_EQ(window.objectName(), QStringLiteral("MainWindow"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Korvane 3 Client Update"));
  EXPECT_EQ(window.detailsButton->text(), QStringLiteral("Details"));
  EXPECT_TRUE(window.detailsButton->isCheckable());
  EXPECT_EQ(window.totalProgressBar->minimum(), 0);
  EXPECT_EQ(window.totalProgressBar->maximum(), 1000);
  EXPECT_EQ(window.banner->minimumSize(), QSize(468, 60));
  EXPECT_EQ(window.korvaneLabel->maximumSize(), QSize(48, 48));
  EXPECT_FALSE(window.korvaneLabel->pixmap(Qt::ReturnByValue).isNull());
  EXPECT_FALSE(window.korvaneLabel->url().isEmpty());
  EXPECT_TRUE(window.outputTextEdit->isReadOnly());
  EXPECT_EQ(window.outputTextEdit->maximumHeight(), 100);
  EXPECT_EQ(MainWindow::s_instance, &window);

  window.show();
  EXPECT_FALSE(window.outputTextEdit->isVisible());
  window.detailsButton->toggle();
  EXPECT_TRUE(window.outputTextEdit->isVisible());
}

TEST_F(MainWindowTest, InstancePointerGoesWithTheWindow) {
  { MainWindow window(&config); }
  EXPECT_EQ(MainWindow::s_instance, nullptr);
}

struct LabelCase {
  const char *name;
  const char *versionString;
  int channel;
  int updateType;
  const char *html;
};

const LabelCase kLabels[] = {
    {"StableStepOneWithVersion", "3.0.19", 0, 0,
     "<div style=\"font-weight:bold;font-size:14px\">Update to Korvane 3.0.19</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"BetaStepTwoWithoutVersion", "", 1, 1,
     "<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Korvane client</div>"},
    {"AlphaChannel", "", 2, 0,
     "<div style=\"margin-top:4px\">You are currently on <strong>Alpha channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"UnknownChannelHasNoName", "", 5, 0,
     "<div style=\"margin-top:4px\">You are currently on <strong> channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
};

void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.name; }

class VersionLabelTest : public MainWindowTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(VersionLabelTest, ShowsVersionChannelAndStep) {
  const LabelCase &c = GetParam();
  config.m_versionString = QString::fromUtf8(c.versionString);
  config.m_channel = c.channel;
  config.m_updateType = c.updateType;
  MainWindow window(&config);
  window.updateVersionLabel();
  EXPECT_EQ(window.versionLabel->text(), QString::fromUtf8(c.html));
}

INSTANTIATE_TEST_SUITE_P(Labels, VersionLabelTest, ::testing::ValuesIn(kLabels),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, ProgressBarTakesThousandthsAndIgnoresValuesPastTheEnd) {
  MainWindow window(&config);
  window.onProgressUpdate(0.5);
  EXPECT_EQ(window.totalProgressBar->value(), 500);
  window.onProgressUpdate(1.15);
  EXPECT_EQ(window.totalProgressBar->value(), 500);
  window.onProgressUpdate(0.9999);
  EXPECT_EQ(window.totalProgressBar->value(), 999);
  window.onProgressUpdate(1.0);
  EXPECT_EQ(window.totalProgressBar->value(), 1000);
}

TEST_F(MainWindowTest, EngineMessagesAndErrorsReachTheDetailsView) {
  MainWindow window(&config);
  BoxAnswerer answerer;
  emit window.engine()->message(QStringLiteral("first line"));
  QTimer::singleShot(0, window.engine(), [&] { emit window.engine()->error(QStringLiteral("bad thing")); });
  ASSERT_TRUE(waitUntil([&] { return !answerer.records().isEmpty(); }, 10000));
  EXPECT_EQ(BoxAnswerer::describe(answerer.records().first()),
            QStringLiteral("Error|bad thing|Ok|Critical"));
  EXPECT_EQ(window.outputTextEdit->toPlainText(), QStringLiteral("first line\nbad thing"));
}

struct FatalCase {
  const char *name;
  bool engine;
  int exitCode;
};

const FatalCase kFatals[] = {{"Configuration", false, 1}, {"Engine", true, 2}};

void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

class FatalTest : public MainWindowTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, ShowsTheErrorBoxAndEndsTheLoopWithItsCode) {
  MainWindow window(&config);
  BoxAnswerer answerer;
  QTimer::singleShot(0, &window, [&] {
    if (GetParam().engine) {
      emit window.engine()->fatalError(QStringLiteral("it broke"));
    } else {
      emit config.fatalError(QStringLiteral("it broke"));
    }
  });
  // A guard, should the loop never end.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), GetParam().exitCode);
  ASSERT_EQ(answerer.records().size(), 1);
  EXPECT_EQ(BoxAnswerer::describe(answerer.records().first()),
            QStringLiteral("Error|it broke|Ok|Critical"));
}

INSTANTIATE_TEST_SUITE_P(Receivers, FatalTest, ::testing::ValuesIn(kFatals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, StartIsRefusedWhileTheConfigurationIsNotReady) {
  MainWindow window(&config);
  ASSERT_FALSE(config.m_ready);
  window.onStartUpdate();
  EXPECT_FALSE(window.engine()->isActive());
}

}  // namespace
