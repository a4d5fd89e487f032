/*
 * Checks how log lines are filtered, formatted and handed to sinks. A recording sink keeps both
 * the structured record and the finished text line, so tests can compare the two. Sinks and output
 * settings are global to the logger, so the fixture detaches its sinks and resets the settings it
 * changes after each test. Several expectations depend on source line numbers, so statements next
 * to __LINE__ must move together.
 */
#include "webrtc/base/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Matches `text` against `pattern` where 'D' stands for one decimal digit and
// '*' for one or more characters other than ']'.
bool MatchesLayout(const std::string& text, const std::string& pattern) {
  // Index of the next unread character in text. The star run is greedy and never backs up, so in a
  // pattern it must be followed by ']' or the end.
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == 'D') {
      if (t >= text.size() || !isdigit(static_cast<unsigned char>(text[t]))) return false;
      ++t;
    } else if (pattern[p] == '*') {
      if (t >= text.size() || text[t] == ']') return false;
      while (t < text.size() && text[t] != ']') ++t;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
    }
  }
  // Leftover text is a mismatch, so the pattern must cover the whole line.
  return t == text.size();
}

class RecordingSink : public rtc::LogSink {
 public:
  // Passing the record on to the base class is what leads to OnLogMessage; without that call,
  // messages would stay empty.
  void OnLogRecord(const rtc::LogRecord& record) override {
    records.push_back(record);
    // Keep the pointers valid after the line is gone.
    files.push_back(record.file_name);
    // A record without a tag carries null, which must not be used to build a std::string.
    tags.push_back(record.tag ? record.tag : "");
    rtc::LogSink::OnLogRecord(record);
  }
  void OnLogMessage(const std::string& message) override { messages.push_back(message); }
  std::vector<rtc::LogRecord> records;
  std::vector<std::string> files;
  std::vector<std::string> tags;
  std::vector<std::string> messages;
};

// Adds a sink for one test and removes it again.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { rtc::LogMessage::SetLogToStderr(false); }
  // The sinks are members of the fixture, so the logger must let go of them before they are
  // destroyed.
  void TearDown() override {
    rtc::LogMessage::RemoveLogToStream(&sink_);
    rtc::LogMessage::RemoveLogToStream(&second_);
    rtc::LogMessage::LogThreads(false);
    rtc::LogMessage::SetLogToStderr(true);
  }
  RecordingSink sink_;
  RecordingSink second_;
};

TEST_F(LoggingTest, SinkGetsLinesAtOrAboveItsSeverity) {
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_INFO);
  rtc::LogMessage::AddLogToStream(&second_, rtc::LS_ERROR);
  EXPECT_EQ(rtc::LS_INFO, rtc::LogMessage::GetLogToStream(&sink_));
  // Without an argument the result is the lowest severity over the added sinks, here LS_INFO
  // against LS_ERROR.
  EXPECT_EQ(rtc::LS_INFO, rtc::LogMessage::GetLogToStream());
  LOG(LS_SENSITIVE) << "secret";
  LOG(LS_VERBOSE) << "verbose";
  LOG(LS_INFO) << "info " << 1;
  LOG(LS_WARNING) << "warning";
  LOG(LS_ERROR) << "error";
  // LOG takes the bare severity name, while LOG_V accepts a value chosen at run time.
  rtc::LoggingSeverity sev = rtc::LS_WARNING;
  LOG_V(sev) << "variable";
  // Info, warning, error and the variable warning pass; the sensitive and verbose lines fall below
  // LS_INFO.
  ASSERT_EQ(4u, sink_.records.size());
  EXPECT_EQ("info 1", sink_.records[0].text);
  EXPECT_EQ(rtc::LS_INFO, sink_.records[0].severity);
  EXPECT_EQ("variable", sink_.records[3].text);
  ASSERT_EQ(1u, second_.records.size());
  EXPECT_EQ("error", second_.records[0].text);

  // A new severity for a sink already added replaces the old one.
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_NONE);
  LOG(LS_ERROR) << "dropped";
  EXPECT_EQ(4u, sink_.records.size());
  EXPECT_EQ(2u, second_.records.size());
  rtc::LogMessage::RemoveLogToStream(&second_);
  LOG(LS_ERROR) << "gone";
  EXPECT_EQ(2u, second_.records.size());
}

TEST_F(LoggingTest, LineLayoutAndParts) {
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_VERBOSE);
  // Must stay directly above the LOG call, since the record is expected to carry that next line's
  // number.
  int line = __LINE__ + 1;
  LOG(LS_INFO) << "hello";
  ASSERT_EQ(1u, sink_.records.size());
  // This reference is used only before the next log call, because a further push_back may move the
  // records.
  const rtc::LogRecord& r = sink_.records[0];
  EXPECT_EQ("logging_test.cc", sink_.files[0]);
  EXPECT_EQ(line, r.line);
  EXPECT_GT(r.thread_id, 0u);
  EXPECT_GT(r.wall_time_ms, 0);
  ASSERT_EQ(1u, sink_.messages.size());
  EXPECT_TRUE(MatchesLayout(sink_.messages[0],
                            "[DD-DD DD:DD:DD.DDD] (logging_test.cc:" + std::to_string(line) + "): hello\n"))
      << sink_.messages[0];

  rtc::LogMessage::LogThreads(true);
  LOG(LS_INFO) << "threaded";
  // The number subtracted leads from the line holding __LINE__ back to the LOG call, so adding a
  // line between them breaks the match.
  std::string expected = "[DD-DD DD:DD:DD.DDD] [" + std::to_string(sink_.records[1].thread_id) +
                         "] (logging_test.cc:" + std::to_string(__LINE__ - 2) + "): threaded\n";
  EXPECT_TRUE(MatchesLayout(sink_.messages[1], expected)) << sink_.messages[1];
}

// A separate function gives the prefix a known name; inside a test body it would be the name gtest
// generates.
void NamedFunction() { LOG_F(LS_WARNING) << "inside"; }

TEST_F(LoggingTest, FunctionTagAndErrnoVariants) {
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_INFO);
  NamedFunction();
  // The tag takes the place of the file name and the line number becomes 0.
  LOG_TAG(rtc::LS_INFO, "AppVer") << "3610";
  // Set right before the macro so that no other call can change errno; ENOENT is the 2 in the
  // expected text.
  errno = ENOENT;
  LOG_ERRNO(LS_ERROR) << "open";
  LOG(LS_INFO) << "trailing\n";
  ASSERT_EQ(4u, sink_.records.size());
  EXPECT_EQ("NamedFunction: inside", sink_.records[0].text);
  EXPECT_EQ("AppVer", sink_.tags[1]);
  EXPECT_EQ("AppVer", sink_.files[1]);
  EXPECT_EQ(0, sink_.records[1].line);
  EXPECT_NE(std::string::npos, sink_.messages[1].find("(AppVer:0): 3610\n"));
  EXPECT_EQ("open: [2] No such file or directory", sink_.records[2].text);
  EXPECT_EQ("trailing", sink_.records[3].text);
  // The difference is 1 when the final newline is the last character, so the line still ends in
  // one although the record's text lost it.
  EXPECT_EQ(1u, sink_.messages[3].size() - sink_.messages[3].rfind('\n'));
}

TEST_F(LoggingTest, MinimumSeverityFollowsSinksAndDebugOutput) {
  // The fixture does not restore the debug level, so this test saves it and puts it back itself.
  rtc::LoggingSeverity old_debug = rtc::LogMessage::GetLogToDebug();
  rtc::LogMessage::SetLogToStderr(true);
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  // With no sinks and debug output at LS_NONE nothing wants the line, even with stderr switched
  // on.
  EXPECT_FALSE(rtc::LogMessage::Loggable(rtc::LS_ERROR));
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_VERBOSE);
  EXPECT_TRUE(LOG_CHECK_LEVEL(LS_VERBOSE));
  EXPECT_FALSE(LOG_CHECK_LEVEL(LS_SENSITIVE));
  rtc::LogMessage::RemoveLogToStream(&sink_);
  EXPECT_FALSE(rtc::LogMessage::Loggable(rtc::LS_ERROR));
  rtc::LogMessage::LogToDebug(old_debug);
}

// A sink that logs from inside its own callback must not dead-lock or recurse.
class ReentrantSink : public rtc::LogSink {
 public:
  // The nested line is severe enough for both sinks in the test below, so delivering it would
  // raise their counts.
  void OnLogMessage(const std::string&) override {
    ++count;
    LOG(LS_ERROR) << "from the sink";
  }
  int count = 0;
};

TEST_F(LoggingTest, ReentrantSinkAndManyThreads) {
  ReentrantSink reentrant;
  rtc::LogMessage::AddLogToStream(&reentrant, rtc::LS_INFO);
  rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_INFO);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) LOG(LS_INFO) << "line " << j;
    });
  }
  for (auto& t : threads) t.join();
  // The sink is local to this test and would be gone before TearDown runs.
  rtc::LogMessage::RemoveLogToStream(&reentrant);
  // Four threads times 50 lines gives 200. Neither sink locks anything, so exact totals also need
  // the logger to call them one at a time.
  EXPECT_EQ(200, reentrant.count);
  EXPECT_EQ(200u, sink_.records.size());
}

}  // namespace
