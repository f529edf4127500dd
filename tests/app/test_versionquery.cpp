// The version query of the real program against the fake version server on 127.0.0.1,
// started without a version number.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "bundletree.h"
#include "testutil.h"

namespace {

const int kRunTimeoutMs = kvtest::waitMs();

class VersionQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<BundleTree>(QStringLiteral(KV_UPDATE_BOXTEST_PATH));
    ASSERT_TRUE(tree->isValid());
    tree->setLogMarker();
  }
  bool logHas(const QString& text) const {
    for (const QString& line : tree->logLines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }
  std::unique_ptr<BundleTree> tree;
};

TEST_F(VersionQueryTest, StartBeforeTheAnswerIsRefusedAndTheAnswerMakesItReady) {
  // The server holds the answer until the two-second start has been refused.
  QTemporaryDir gate;
  ASSERT_TRUE(gate.isValid());
  const QString answer = gate.filePath(QStringLiteral("answer"));
  VersionServer server({"--channels", "beta:700:3.1.0,stable:640:3.0.40", "--until", answer});
  ASSERT_TRUE(server.isReady());
  RunningUpdater updater(*tree, {}, tree->environment());
  ASSERT_TRUE(updater.waitForLogLine(
      QStringLiteral("Aborting start update, configuration not yet ready"), kRunTimeoutMs));
  ASSERT_TRUE(writeFile(answer, ""));
  ASSERT_TRUE(
      updater.waitForLogLine(QStringLiteral("Configuration ready for version 640"), kRunTimeoutMs));
  EXPECT_TRUE(logHas("Empty cmdline params"));
  EXPECT_TRUE(logHas("Received version from remote server: QPair(\"640\",\"3.0.40\")"));
  const RunResult result = updater.stop();
  // The session that follows may already have failed against the built-in area, where
  // nothing listens; no other box comes.
  for (const QString& box : result.boxes)
    EXPECT_TRUE(box.startsWith(QLatin1String("Update|"))) << box.toStdString();
}

struct AnswerCase {
  const char* name;
  QStringList serverArgs;  // "@<n>": a Versions message of exactly n bytes (see below)
  int exitCode;
  const char* box;
};

QByteArray varint(quint64 value) {
  QByteArray out;
  do {
    const char byte = static_cast<char>(value & 0x7F);
    value >>= 7;
    out += value ? static_cast<char>(byte | 0x80) : byte;
  } while (value);
  return out;
}

QByteArray lengthField(int number, const QByteArray& bytes) {
  return varint(static_cast<quint64>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}

QByteArray channelField(const QByteArray& name, int number, const QByteArray& text) {
  return lengthField(2,
                     lengthField(1, name) + varint(2 << 3) + varint(number) + lengthField(3, text));
}

// A Versions message of exactly size bytes: stable 640 "3.0.40", and a channel of another
// name whose version string takes up the rest.
QByteArray versionsOfSize(int size) {
  const QByteArray head = varint(1 << 3) + varint(1) + channelField("stable", 640, "3.0.40");
  for (int nameLength = 3; nameLength < 8; ++nameLength) {
    for (int text = size - head.size(); text > 0; --text) {
      const QByteArray message =
          head + channelField(QByteArray(nameLength, 'p'), 1, QByteArray(text, 'p'));
      if (message.size() == size) return message;
      if (message.size() < size) break;
    }
  }
  return QByteArray();
}

// The server's arguments, with "@<n>" made into a body file of that many bytes in folder.
QStringList serverArguments(const QStringList& args, const QString& folder) {
  QStringList out;
  for (const QString& arg : args) {
    if (!arg.startsWith(QLatin1Char('@'))) {
      out << arg;
      continue;
    }
    const QString file = folder + QStringLiteral("/versions.bin");
    const QByteArray body = versionsOfSize(arg.mid(1).toInt());
    EXPECT_FALSE(body.isEmpty());
    EXPECT_TRUE(writeFile(file, body));
    out << QStringLiteral("--body-file") << file;
  }
  return out;
}

const int kAnswerBound = 1024 * 1024;

const char kNoAnswerBox[] =
    "Error|Failed to query latest client\\nversion from update server.|Abort|Critical";

const AnswerCase kAnswers[] = {
    {"EmptyBody", {"--body-hex", ""}, 0, kNoAnswerBox},
    {"BrokenBody", {"--body-hex", "0a05ff"}, 0, kNoAnswerBox},
    {"HttpErrorStatus", {"--status", "500", "--channels", "stable:640:x"}, 0, kNoAnswerBox},
    {"NoChannels", {"--body-hex", "0801"}, 0, kNoAnswerBox},
    {"ChannelMissing",
     {"--channels", "beta:700:3.1.0"},
     1,
     "Error|Update server returned no version|Ok|Critical"},
    {"ChannelNameInAnotherCase",
     {"--channels", "Stable:700:3.1.0"},
     1,
     "Error|Update server returned no version|Ok|Critical"},
    {"NegativeNumber",
     {"--channels", "stable:-1:3.0"},
     1,
     "Error|Update server returned invalid version nr (4294967295)|Ok|Critical"},
    // An answer is read up to 1 MiB; past it the reply is dropped as an unreadable answer.
    {"EndlessAnswer", {"--channels", "stable:640:3.0.40", "--endless"}, 0, kNoAnswerBox},
    {"AnswerOneBytePastTheBound", {QString("@%1").arg(kAnswerBound + 1)}, 0, kNoAnswerBox},
    {"VersionStringOf65Characters",
     {"--channels", "stable:640:3.0.40" + QString(59, QLatin1Char('x'))},
     1,
     "Error|Update server returned invalid version (3.0.40xxxxxxxxxxxxxxxxxxxxxxxxxx...)|Ok|"
     "Critical"},
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public VersionQueryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, GivesTheBoxAndTheExitCode) {
  const AnswerCase& c = GetParam();
  VersionServer server(serverArguments(c.serverArgs, tree->root()));
  ASSERT_TRUE(server.isReady());
  const RunResult result = runToEnd(*tree, {}, kRunTimeoutMs, tree->environment());
  ASSERT_TRUE(result.finished) << result.errors.constData();
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.boxes, QStringList{QString::fromUtf8(c.box)});
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The answers just inside the bounds: 1 MiB in all, and a version string of 64 characters.
TEST_F(VersionQueryTest, AnswersAtTheBoundsAreTaken) {
  const QStringList rows[] = {{QString("@%1").arg(kAnswerBound)},
                              {"--channels", "stable:640:3.0.40" + QString(58, QLatin1Char('x'))}};
  for (const QStringList& args : rows) {
    SCOPED_TRACE(args.join(' ').left(40).toStdString());
    tree = std::make_unique<BundleTree>(QStringLiteral(KV_UPDATE_BOXTEST_PATH));
    ASSERT_TRUE(tree->isValid());
    tree->setLogMarker();
    VersionServer server(serverArguments(args, tree->root()));
    ASSERT_TRUE(server.isReady());
    RunningUpdater updater(*tree, {}, tree->environment());
    EXPECT_TRUE(updater.waitForLogLine(QStringLiteral("Configuration ready for version 640"),
                                       kRunTimeoutMs));
    updater.stop();
  }
}

TEST_F(VersionQueryTest, NoServerAtAllGivesTheNoAnswerBox) {
  const RunResult result = runToEnd(*tree, {"--clientupdate"}, kRunTimeoutMs, tree->environment());
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.boxes, QStringList{QString::fromUtf8(kNoAnswerBox)});
}

TEST_F(VersionQueryTest, AlphaChannelWithRevnoAsksNoServer) {
  const QString hits = tree->root() + QStringLiteral("/hits");
  VersionServer server({"--channels", "stable:640:x", "--hits", hits});
  ASSERT_TRUE(server.isReady());
  ASSERT_TRUE(writeFile(tree->configDir() + QStringLiteral("/update.ini"),
                        "[Channel]\nalpha=http://127.0.0.1:9/alpha\nalphaRevno=733\n"));
  RunningUpdater updater(*tree, {}, tree->environment());
  ASSERT_TRUE(
      updater.waitForLogLine(QStringLiteral("Configuration ready for version 733"), kRunTimeoutMs));
  EXPECT_TRUE(logHas("Alpha channel detected, URL = \"http://127.0.0.1:9/alpha/\""));
  updater.stop();
  EXPECT_TRUE(readFile(hits).isEmpty());
}

TEST_F(VersionQueryTest, InstallFolderChannelIsUsedWithoutAConfigurationFile) {
  VersionServer server({"--channels", "stable:640:x,beta:701:3.1.1"});
  ASSERT_TRUE(server.isReady());
  ASSERT_TRUE(
      writeFile(tree->sharedSupport() + QStringLiteral("/update.ini"), "[Channel]\nBeta=yes\n"));
  RunningUpdater updater(*tree, {}, tree->environment());
  ASSERT_TRUE(
      updater.waitForLogLine(QStringLiteral("Configuration ready for version 701"), kRunTimeoutMs));
  EXPECT_TRUE(logHas("Found INSTALL/update.ini"));
  updater.stop();
}

// The query takes Qt's proxy rules for its own URL, as Qt's manager does: no proxy for the
// loopback server, whatever proxy the environment names (here one where nothing listens).
TEST_F(VersionQueryTest, NoProxyOfTheEnvironmentForALoopbackServer) {
  const QStringList rows[] = {{"all_proxy=http://127.0.0.1:1"},
                              {"http_proxy=http://127.0.0.1:1", "no_proxy=127.0.0.1"}};
  for (const QStringList& variables : rows) {
    SCOPED_TRACE(variables.join(' ').toStdString());
    tree = std::make_unique<BundleTree>(QStringLiteral(KV_UPDATE_BOXTEST_PATH));
    ASSERT_TRUE(tree->isValid());
    tree->setLogMarker();
    VersionServer server({"--channels", "stable:640:3.0.40"});
    ASSERT_TRUE(server.isReady());
    QProcessEnvironment env = tree->environment();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env.remove(QString::fromLatin1(name));
    for (const QString& variable : variables)
      env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    RunningUpdater updater(*tree, {}, env);
    EXPECT_TRUE(updater.waitForLogLine(QStringLiteral("Configuration ready for version 640"),
                                       kRunTimeoutMs));
    updater.stop();
  }
}

}  // namespace

namespace {

TEST_F(VersionQueryTest, ExitWhileTheAnswerIsPendingWaitsForTheQueryThread) {
  // The server never answers; the invalid proxy ends the run meanwhile.
  QTemporaryDir gate;
  ASSERT_TRUE(gate.isValid());
  VersionServer server(
      {"--channels", "stable:640:x", "--until", gate.filePath(QStringLiteral("never"))});
  ASSERT_TRUE(server.isReady());
  ASSERT_TRUE(writeFile(tree->sharedSupport() + QStringLiteral("/update.ini"),
                        "[update]\nproxy=10.0.0.1:3128\n"));
  const RunResult result = runToEnd(*tree, {}, kRunTimeoutMs, tree->environment());
  // The query thread was told to stop rather than waited out: the run ends although the
  // answer never comes, and without waiting for the thread in vain.
  ASSERT_TRUE(result.finished) << result.errors.constData();
  EXPECT_EQ(result.exitCode, 2) << result.errors.constData();
  EXPECT_EQ(result.boxes,
            QStringList{"Error|'10.0.0.1:3128' is an invalid proxy specification|Ok|Critical"});
  EXPECT_FALSE(logHas("Version query still running at exit"));
}

}  // namespace
