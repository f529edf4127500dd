/*
 * Checks the logger: the form of a line, which lines the threshold and the noise filter drop, the
 * time stamp forms, and what happens on a critical line before the process exits. Level, time
 * stamp mode and the local time switch are global, so the shared fixture resets them after each
 * test, while its capture object collects the lines that get through. A critical line ends the
 * process even when the threshold hides it, so such lines are logged in the child process of a
 * death test, except those the noise filter drops.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "log.h"
#include "log_capture.h"

using korlog::LogLevel;

namespace {

// An engine line's head: a 26-character time stamp, then the level in 8 columns, the
// channel in 14 and the id in 3, each closed by a bar.
constexpr size_t kHeadWidth = 55;

class LogTest : public testing::Test {
 protected:
  // The critical handler is not reset here because only death tests set it, each in its own child
  // process.
  void TearDown() override {
    korlog::SetLogLevel(korlog::DEVELOP);
    korlog::SetTimestampMode(0);
    korlog::SetLocalTimeStamps(0);
  }
  LogCapture capture_;
};

using LogDeathTest = LogTest;

// "YYYY-MM-DD HH:MM:SS.ffffff", d standing for any digit.
bool LooksLikeTimestamp(const std::string& text) {
  const std::string form = "dddd-dd-dd dd:dd:dd.dddddd";
  // Equal lengths are checked first, so one index is valid for both strings below.
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'd' ? !digit : text[i] != form[i]) return false;
  }
  return true;
}

// A fixed moment, so the expected strings can be written out in full. At(0) is a whole second,
// which some forms print without a fraction.
boost::posix_time::ptime At(int micro) {
  return boost::posix_time::ptime(
      boost::gregorian::date(2024, 1, 2),
      boost::posix_time::time_duration(3, 4, 5) + boost::posix_time::microseconds(micro));
}

// Writes to stderr because that is the output a death test matches its pattern against.
void PrintCritical(const std::string& message, const std::string&, uint64_t, const std::string&,
                   const std::string&) {
  std::fprintf(stderr, "handler got <%s>\n", message.c_str());
}

// A sink that reports its critical callback on stderr, where a death test can see it.
struct LoudSink : LogCapture {
  void OnCritical() override { std::fprintf(stderr, "sink saw the critical line\n"); }
};

}  // namespace

TEST_F(LogTest, EngineLineHasTheFixedWidthHeadAndIndentedContinuations) {
  // An empty channel and the id 0 leave their columns blank but keep the bars. The text therefore
  // starts at 26+1+8+1+14+1+3+1 = 55, and the second line is indented by the same 55 blanks.
  korlog::WriteLog("a\nb", korlog::DEBUG, "", 0);
  const auto entries = capture_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& line = entries[0].line;
  EXPECT_EQ(entries[0].message, "a\nb");
  EXPECT_EQ(entries[0].level, korlog::DEBUG);
  ASSERT_GT(line.size(), kHeadWidth);
  EXPECT_TRUE(LooksLikeTimestamp(line.substr(0, 26))) << line;
  EXPECT_EQ(line.substr(26),
            "|DEBUG   |              |   |a\n" + std::string(kHeadWidth, ' ') + "b");
}

TEST_F(LogTest, ChannelAndIdArePaddedButNeverCut) {
  korlog::WriteLog("m", korlog::WARNING, "chan", 7);
  // Both fields are wider than their columns here, so they push the message to the right and the
  // fixed head width no longer holds.
  korlog::WriteLog("m", korlog::ERROR, "a-channel-longer-than-14", 12345);
  const auto entries = capture_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].line.substr(26), "|WARNING |chan          |7  |m");
  EXPECT_EQ(entries[1].line.substr(26), "|ERROR   |a-channel-longer-than-14|12345|m");
}

TEST_F(LogTest, RecordLogsItsStreamedTextWhenTheStatementEnds) {
  // The record is a temporary, so it is destroyed at the end of this statement, which is when the
  // line is written.
  korlog::EngineLogRecord(korlog::ERROR) << "Bad count " << 11 << ", limit " << 10u;
  EXPECT_EQ(capture_.Messages(korlog::ERROR), std::vector<std::string>{"Bad count 11, limit 10"});
  EXPECT_TRUE(capture_.Contains(korlog::ERROR, "limit 10"));
}

TEST_F(LogTest, ThresholdHidesLessSevereLevels) {
  // Levels count up as they get less severe. With the threshold at 3 (DEBUG), INFO at 4 and
  // DEVELOP at 5 are hidden.
  korlog::SetLogLevel(korlog::DEBUG);  // DEBUG ranks above INFO
  korlog::WriteLog("shown", korlog::DEBUG, "", 0);
  korlog::WriteLog("hidden", korlog::INFO, "", 0);
  korlog::WriteLog("hidden too", korlog::DEVELOP, "", 0);
  // Below even CRITICAL, which is 0, so every level is hidden.
  korlog::SetLogLevel(-1);
  korlog::WriteLog("hidden as well", korlog::ERROR, "", 0);
  EXPECT_EQ(capture_.Entries().size(), 1u);
  EXPECT_EQ(capture_.Entries()[0].message, "shown");
}

TEST_F(LogTest, KnownDatabaseNoiseIsDroppedEvenAtCritical) {
  const std::string exact = "sqlite3_prepare failed no such column: string_id";
  const std::string query =
      "before db_exec() select * from instance_properties where string_id = 'x'";
  korlog::WriteLog(exact, korlog::CRITICAL, "DatabaseQuery", 0);  // must not end the process
  korlog::WriteLog(query, korlog::CRITICAL, "DatabaseQuery", 0);
  EXPECT_TRUE(capture_.Entries().empty());
  // Three near misses that must get through: the exact text on another channel, the text with one
  // blank added, and the query without a channel. They use ERROR because a critical line that
  // passes the filter ends the process.
  korlog::WriteLog(exact, korlog::ERROR, "Other", 0);
  korlog::WriteLog(exact + " ", korlog::ERROR, "DatabaseQuery", 0);
  korlog::WriteLog(query, korlog::ERROR, "", 0);
  EXPECT_EQ(capture_.Entries().size(), 3u);
}

TEST_F(LogTest, LevelNamesCoverTheSixLevels) {
  const char* names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
  for (int level = 0; level < 6; ++level) EXPECT_EQ(korlog::LevelName(level), names[level]);
}

TEST_F(LogTest, TimestampModesGiveTheirForms) {
  using korlog::detail::FormatTimestampAt;
  // Mode 0 always fills 26 characters. At a whole second the text up to the point has only 20, so
  // six zeros are put in front.
  EXPECT_EQ(FormatTimestampAt(0, At(123456)), "2024-01-02 03:04:05.123456");
  EXPECT_EQ(FormatTimestampAt(0, At(50)), "2024-01-02 03:04:05.000050");
  // Without a fraction the point stays and the field is zero-filled on the left.
  EXPECT_EQ(FormatTimestampAt(0, At(0)), "0000002024-01-02 03:04:05.");
  EXPECT_EQ(FormatTimestampAt(2, At(123456)), "20240102T030405.123456");
  EXPECT_EQ(FormatTimestampAt(2, At(0)), "20240102T030405");
  EXPECT_EQ(FormatTimestampAt(1, At(123456)), "2024-01-02T03:04:05.123456");
  // An unknown mode behaves like mode 1. These forms are not padded, and at a whole second the
  // point goes as well.
  EXPECT_EQ(FormatTimestampAt(7, At(0)), "2024-01-02T03:04:05");
  EXPECT_EQ(korlog::FormatTimestamp(0).size(), 26u);
  // The hour now depends on the machine's time zone, so only the length can be checked.
  korlog::SetLocalTimeStamps(1);
  EXPECT_EQ(korlog::FormatTimestamp(0).size(), 26u);
}

TEST_F(LogTest, SinksReceiveLinesInRegistrationOrderWhileRegistered) {
  // The fixture's capture_ is already registered, so the counts are compared with this value and
  // not with zero.
  const uint64_t before = korlog::LogBase::SinkCount();
  {
    // Registers itself when built and leaves when destroyed, so the inner block sets how long it
    // receives lines.
    LogCapture second;
    EXPECT_EQ(korlog::LogBase::SinkCount(), before + 1);
    korlog::WriteLog("both", korlog::ERROR, "", 0);
    EXPECT_EQ(second.Entries().size(), 1u);
  }
  EXPECT_EQ(korlog::LogBase::SinkCount(), before);
  korlog::WriteLog("first only", korlog::ERROR, "", 0);
  EXPECT_EQ(capture_.Entries().size(), 2u);
  korlog::LogBase::BroadcastNotify(1);
  korlog::LogBase::BroadcastNotifyOptional(2);
}

TEST_F(LogDeathTest, CriticalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(korlog::WriteLog("fatal", korlog::CRITICAL, "", 0), testing::ExitedWithCode(1), "");
  // Also when the threshold hides the line.
  EXPECT_EXIT(
      {
        korlog::SetLogLevel(-1);
        korlog::WriteLog("fatal", korlog::CRITICAL, "", 0);
      },
      testing::ExitedWithCode(1), "");
}

TEST_F(LogDeathTest, CriticalReachesSinksAndTheHandlerBeforeTheExit) {
  // The pattern spans both lines in this order, so the sink must be called before the handler, and
  // both before the exit.
  EXPECT_EXIT(
      {
        LoudSink sink;
        korlog::SetCriticalHandler(PrintCritical);
        korlog::WriteLog("the end", korlog::CRITICAL, "", 0);
      },
      testing::ExitedWithCode(1), "sink saw the critical line\nhandler got <the end>");
}

TEST_F(LogDeathTest, AssertionNamesTheConditionAndItsPlace) {
  EXPECT_EXIT(
      {
        korlog::SetCriticalHandler(PrintCritical);
        const int lvl = 3;
        KORLOG_ASSERT_AT(lvl == 4, "../../deps/x/y", 42);
      },
      testing::ExitedWithCode(1),
      "handler got <Assertion \"lvl == 4\" failed at ../../deps/x/y:42; >");
  // The expected text is a regular expression, so the star and the parentheses of the condition
  // are escaped. 6 is the first index past the six levels and fails the second half of the
  // condition; -1 below fails the first.
  EXPECT_EXIT(
      {
        korlog::SetCriticalHandler(PrintCritical);
        (void)korlog::LevelName(6);
      },
      testing::ExitedWithCode(1),
      "handler got <Assertion \"lvl >= 0 && lvl \\* sizeof\\(std::string\\) < "
      "sizeof\\(logLevelTable\\)\" failed at ../../deps/korlog/src/lib/log:211; >");
  EXPECT_EXIT((void)korlog::LevelName(-1), testing::ExitedWithCode(1), "");
}
