/*
 * Checks the log's text and JSON forms, its fields, its levels and its set-up. Exact timestamps
 * are tested by formatting a single message with a fixed time; the other tests log through
 * spdlog's default logger, into a string stream, a file or captured standard error, and mask the
 * time where they compare whole lines. The default logger and the time zone belong to the whole
 * process, so the fixture sets the zone before each test and puts a plain logger back after it.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fixtures/process.hpp"

namespace quelvar::logging {
namespace {

using namespace std::chrono;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset() makes the C library take up the changed TZ, so local time and UTC agree for whatever
    // the formatter uses.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Replaces whatever logger the test left as default, including one whose sink still refers to a
  // stream local to that test.
  void TearDown() override { SetupLog("", "info", ""); }

  // Formats one line as the sink would, at 2021-03-04 10:20:30 UTC plus `ms`.
  static std::string format(bool json, spdlog::level::level_enum level, std::string_view msg, int ms) {
    // The message holds a view of the text rather than a copy, which is enough here as it is
    // formatted before this function returns. Its time is then overwritten to make the output
    // predictable.
    spdlog::details::log_msg m("", level, spdlog::string_view_t(msg.data(), msg.size()));
    m.time = system_clock::time_point(sys_days(2021y / 3 / 4).time_since_epoch() + 10h + 20min + 30s +
                                      milliseconds(ms));
    spdlog::memory_buf_t buf;
    NewLogFormatter(json)->format(m, buf);
    return std::string(buf.data(), buf.size());
  }

  // A default logger writing to `out` with our formatter; timestamps are then masked by `mask`.
  static void capture(std::ostringstream& out, bool json) {
    // The sink keeps a reference to the stream, so `out` has to outlive any logging through this
    // logger. A later capture() or SetupLog() takes its place as the default.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(NewLogFormatter(json));
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    // Lets every level through, so a test that wants filtering has to set the level itself
    // afterwards.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  static std::string mask(const std::string& s) {
    // Accepts both the text form's "T" and the JSON form's space, and one to three decimals or
    // none, because trailing zeros are dropped: "10:20:30.45" is masked as a whole.
    static const std::regex time(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d{1,3})?)");
    return std::regex_replace(s, time, "TIME");
  }
};

// Adds `chars` blanks instead of filling up to a width, so each caller works out the difference to
// 44: "Connected" has 9 characters and gets 35, "plain" has 5 and gets 39.
std::string pad(std::string_view s, std::size_t chars) { return std::string(s) + std::string(chars, ' '); }

TEST_F(LogTest, TextLinesCarryColouredLevelFullTimeAndPaddedMessage) {
  struct Case {
    spdlog::level::level_enum level;
    // Milliseconds lose their trailing zeros but keep leading ones: 450 gives ".45", 400 gives
    // ".4", 7 gives ".007" and 0 gives no fraction at all.
    int ms;
    std::string want;
  } cases[] = {
      {spdlog::level::info, 456, "\x1b[36mINFO\x1b[0m[2021-03-04T10:20:30.456] " + pad("Connected", 35) + " \n"},
      {spdlog::level::warn, 450, "\x1b[33mWARN\x1b[0m[2021-03-04T10:20:30.45] " + pad("Connected", 35) + " \n"},
      {spdlog::level::err, 400, "\x1b[31mERRO\x1b[0m[2021-03-04T10:20:30.4] " + pad("Connected", 35) + " \n"},
      {spdlog::level::debug, 0, "\x1b[37mDEBU\x1b[0m[2021-03-04T10:20:30] " + pad("Connected", 35) + " \n"},
      {spdlog::level::trace, 7, "\x1b[37mTRAC\x1b[0m[2021-03-04T10:20:30.007] " + pad("Connected", 35) + " \n"},
      {spdlog::level::critical, 0, "\x1b[31mFATA\x1b[0m[2021-03-04T10:20:30] " + pad("Connected", 35) + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(false, c.level, "Connected", c.ms), c.want) << c.want;
}

// The message column is 44 characters wide. The five letters here take eight bytes yet get 39
// blanks, so counting bytes would leave the column three short.
TEST_F(LogTest, TextPaddingCountsCharactersAndNeverCuts) {
  std::string prefix = "\x1b[36mINFO\x1b[0m[2021-03-04T10:20:30] ";
  // Three two-byte letters count as three characters.
  EXPECT_EQ(format(false, spdlog::level::info, "bl\xc3\xa5\xc3\xa6\xc3\xb8", 0),
            prefix + "bl\xc3\xa5\xc3\xa6\xc3\xb8" + std::string(39, ' ') + " \n");
  // Longer than the column, so it gets no padding, only the single blank that ends a line without
  // fields.
  std::string longMsg(60, 'x');
  EXPECT_EQ(format(false, spdlog::level::info, longMsg, 0), prefix + longMsg + " \n");
  // One trailing line end of the message is dropped.
  EXPECT_EQ(format(false, spdlog::level::info, "a\n", 0), prefix + pad("a", 43) + " \n");
}

TEST_F(LogTest, JsonLinesHaveTimeLevelMsgAndEscapedText) {
  EXPECT_EQ(format(true, spdlog::level::info, "Connected", 450),
            R"({"level":"info","msg":"Connected","time":"2021-03-04 10:20:30.45"})"
            "\n");
  // The line break inside the message must come out escaped, or one record would span two lines.
  // The level names differ from spdlog's as well: "warning" here, and "fatal" for critical below.
  EXPECT_EQ(format(true, spdlog::level::warn, "a \"b\" <c> & \\\n\x01", 0),
            R"({"level":"warning","msg":"a \"b\" \u003cc\u003e \u0026 \\\n\u0001","time":"2021-03-04 10:20:30"})"
            "\n");
  EXPECT_EQ(format(true, spdlog::level::critical, "x", 0),
            R"({"level":"fatal","msg":"x","time":"2021-03-04 10:20:30"})"
            "\n");
}

TEST_F(LogTest, FieldsAreAttachedToTheirLineOnly) {
  std::ostringstream text;
  capture(text, false);
  // Fields come out sorted by name, so dev precedes error although it is passed second. A value
  // with a space is quoted, one such as 12 or EOF is not, and the names take the level's colour.
  LogWith(spdlog::level::err, "Error when reporting switch state", {{"error", "connection refused"}, {"dev", "12"}});
  LogWith(spdlog::level::warn, "plain", {{"error", "EOF"}});
  // Logged straight after two lines with fields, to show that none of them carry over.
  spdlog::info("no fields");
  EXPECT_EQ(mask(text.str()),
            "\x1b[31mERRO\x1b[0m[TIME] " + pad("Error when reporting switch state", 11) +
                "  \x1b[31mdev\x1b[0m=12 \x1b[31merror\x1b[0m=\"connection refused\"\n"
                "\x1b[33mWARN\x1b[0m[TIME] " + pad("plain", 39) + "  \x1b[33merror\x1b[0m=EOF\n"
                "\x1b[36mINFO\x1b[0m[TIME] " + pad("no fields", 35) + " \n");

  std::ostringstream json;
  capture(json, true);
  // A field called msg would collide with the message's own key, so it appears as "fields.msg".
  // All keys are sorted together, and the empty value of zeta is still written.
  LogWith(spdlog::level::err, "Cannot get providers", {{"error", "a<b"}, {"msg", "clash"}, {"zeta", ""}});
  EXPECT_EQ(mask(json.str()),
            R"({"error":"a\u003cb","fields.msg":"clash","level":"error","msg":"Cannot get providers","time":"TIME","zeta":""})"
            "\n");
}

TEST_F(LogTest, FieldsBelowTheLevelCostNothingAndLeaveNoTrace) {
  std::ostringstream out;
  capture(out, false);
  // Raises the level from the trace that capture() set, so the debug call below is dropped.
  spdlog::set_level(spdlog::level::info);
  LogWith(spdlog::level::debug, "hidden", {{"error", "x"}});
  // If the dropped call had left its fields pending, this line would pick them up and the search
  // for "error" would find them.
  spdlog::info("shown");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_EQ(out.str().find("error"), std::string::npos);
}

TEST_F(LogTest, LevelNamesParseInAnyCaseAndUnknownMeansDebug) {
  // Only full names are known: "error" gives err, while the short "err" falls to debug like any
  // unknown word.
  struct Case {
    const char* name;
    spdlog::level::level_enum want;
  } cases[] = {
      {"panic", spdlog::level::critical}, {"FATAL", spdlog::level::critical}, {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},      {"Warning", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug},    {"TRACE", spdlog::level::trace},    {"verbose", spdlog::level::debug},
      {"", spdlog::level::debug},         {"err", spdlog::level::debug},
  };
  for (const auto& c : cases) {
    SetupLog("", c.name, "");
    EXPECT_EQ(spdlog::default_logger()->level(), c.want) << c.name;
  }
  SetLogLevel("error");
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::err);
  // An unknown name does not keep the level in force; it moves from err to debug.
  SetLogLevel("nonsense");
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
}

TEST_F(LogTest, SetupLogWritesTheChosenFormToTheFile) {
  testing::TempDir dir;
  struct Case {
    // Unlike level names, the form is matched by exact case: only "json" selects JSON, while
    // "JSON", an empty string and "text" all give text lines.
    const char* format;
    const char* start;
  } cases[] = {{"json", "{\"level\":\"info\""}, {"JSON", "\x1b[36mINFO"}, {"", "\x1b[36mINFO"}, {"text", "\x1b[36mINFO"}};
  int i = 0;
  for (const auto& c : cases) {
    // A new folder for each case means that creating it is tested every time, and that no earlier
    // case's line is counted below.
    auto file = dir.Path() / ("logs" + std::to_string(i++)) / "app.log";  // the folder is created
    SetupLog(file.string(), "info", c.format);
    spdlog::debug("not at this level");
    spdlog::info("hello");
    SetupLog("", "info", "");  // closes the file
    std::string content = testing::ReadFile(file);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(content.rfind(c.start, 0), 0u) << c.format << ": " << content;
    // A single line shows that the debug message was held back by the "info" level.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  }
}

// A log file that cannot be opened: one error line on standard error at set-up, naming the path and
// the reason, in the chosen form; the log goes on there.
TEST_F(LogTest, SetupLogFallsBackToStandardErrorWhenTheFileCannotBeOpened) {
  testing::TempDir dir;
  std::string folder = dir.Path().string();
  ::testing::internal::CaptureStderr();
  // Passes an existing folder as the log file. The stderr capture is started first because the
  // error line is written during this call, before anything is logged.
  SetupLog(folder, "info", "json");
  spdlog::info("still logging");
  SetupLog("", "info", "");
  // The folder's path is pasted in unescaped, so the comparison holds only while that path has no
  // characters that the JSON form escapes.
  EXPECT_EQ(mask(::testing::internal::GetCapturedStderr()),
            R"({"level":"error","msg":"Can't use log file, logging to standard error. Error:)" + folder +
                R"( is not a regular file","time":"TIME"})"
                "\n"
                R"({"level":"info","msg":"still logging","time":"TIME"})"
                "\n");
}

}  // namespace
}  // namespace quelvar::logging
