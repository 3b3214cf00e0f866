/*
 * Exercises Configs, DecodeConfigValues and EncodeConfigValues against real files in temporary
 * directories. A typical test puts data/config.json in place, builds a Configs on that directory,
 * loads it, and then checks the record through Get and the file through its raw bytes. Errors
 * convert to true, so ASSERT_FALSE around a load or save means it succeeded. The failure tests
 * check both sides, since neither the record nor the file may change when a step fails. Some tests
 * alter process-wide state, namely the default logger, a resource limit and a signal action, and
 * set it back before they end.
 */
#include "model/configs.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fixtures/killed_writer.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"

namespace quelvar::model {
namespace {

namespace fs = std::filesystem;

// Compared as a whole vector with the keys of a saved file, so a key that is added, dropped,
// renamed or moved makes the round-trip test fail. A new setting has to be entered here at its
// place in the written order.
const std::vector<std::string> kKeyOrder = {
    "instance_address", "mqtt_server_uri", "mqtt_server_username", "mqtt_server_password",
    "mqtt_client_id_prefix", "log_file", "log_level", "log_format", "configured_at", "configured_by",
    "meter_id", "flex_devices", "welto_device_id", "signature", "activated", "n_days", "trust_percent",
    "available_times", "lat", "lon", "installer_id", "provider_id", "flex_code", "max_flex", "min_rest_time",
    "max_flex_duration", "influx_db_url"};

// A work directory with data/config.json holding `content`.
struct WorkDir {
  // Held by value, so the directory lives as long as the WorkDir; a Configs built on its path must
  // not be used after that.
  testing::TempDir dir;
  explicit WorkDir(std::string_view content) { dir.WriteFile("data/config.json", content); }
  fs::path File() const { return dir.Path() / "data" / "config.json"; }
  std::string Read() const { return testing::ReadFile(File()); }
};

// Uses ordered_json because it keeps keys in the order of the text; plain nlohmann::json sorts
// them, and every order check built on this would compare sorted names instead.
std::vector<std::string> keysInOrder(const std::string& json) {
  std::vector<std::string> keys;
  auto doc = nlohmann::ordered_json::parse(json);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

TEST(ConfigsTest, PathsJoinAndClean) {
  struct Case {
    const char* workDir;
    const char* want;
  } cases[] = {
      {"./", "data/config.json"},
      {"/opt/x", "/opt/x/data/config.json"},
      {"/opt/x/", "/opt/x/data/config.json"},
      {"a/../b//c", "b/c/data/config.json"},
  };
  // The joined path is normalised while WorkDir() hands back the argument untouched. For
  // "a/../b//c" the "a/.." pair cancels and the double slash collapses, which gives
  // "b/c/data/config.json", yet WorkDir() still returns "a/../b//c".
  for (const auto& c : cases) {
    Configs cfg(c.workDir);
    EXPECT_EQ(cfg.Path(), c.want);
    EXPECT_EQ(cfg.WorkDir(), c.workDir);
  }
}

TEST(ConfigsTest, RoundTripKeepsEveryValueInKeyOrderWithPrivateMode) {
  // The last three keys, "path", "WorkDir" and "unknown", belong to no setting. They must be
  // ignored on load and be gone after the save, which the key order check below proves. The
  // password holds the three characters that the encoder escapes.
  const std::string file =
      R"({"instance_address":"1","mqtt_server_uri":"tcp://hub:1883","mqtt_server_username":"u","mqtt_server_password":"p<&>w",)"
      R"("mqtt_client_id_prefix":"quelvar","log_file":"/var/log/q.log","log_level":"warn","log_format":"json",)"
      R"("configured_at":"2021-03-04T10:20:30Z","configured_by":"auto","meter_id":"707057500012345678",)"
      R"("flex_devices":["flex_12","flex_7"],"welto_device_id":"dev-1","signature":"c2VjcmV0","activated":true,)"
      R"("n_days":14,"trust_percent":0.85,"available_times":["0","23"],"lat":"59.9","lon":"10.7","installer_id":"i",)"
      R"("provider_id":"pr","flex_code":"fc","max_flex":"7000","min_rest_time":"4","max_flex_duration":"2",)"
      R"("influx_db_url":"http://10.0.0.2:8086/query","path":"/etc/passwd","WorkDir":"/","unknown":{"a":[1,2]}})";
  WorkDir wd(file);
  Configs cfg(wd.dir.Path().string());
  ASSERT_FALSE(cfg.LoadFromFile());
  ConfigValues loaded = cfg.Get();
  EXPECT_EQ(loaded.MqttPassword, "p<&>w");
  EXPECT_EQ(loaded.FlexDevices, (std::vector<std::string>{"flex_12", "flex_7"}));
  EXPECT_EQ(loaded.Ndays, 14);
  EXPECT_EQ(loaded.TrustPercent, 0.85);
  EXPECT_TRUE(loaded.Activated);
  EXPECT_EQ(cfg.Path(), wd.File().string());  // a "path" key in the file changes nothing

  ASSERT_FALSE(cfg.SaveToFile());
  std::string saved = wd.Read();
  EXPECT_EQ(keysInOrder(saved), kKeyOrder);
  // The file is one line with no newline at its end.
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  EXPECT_NE(saved.find(R"("mqtt_server_password":"p\u003c\u0026\u003ew")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("n_days":14,"trust_percent":0.85,)"), std::string::npos) << saved;
  // The mask 0777 keeps the permission bits and drops the file type bits. 0600 lets only the owner
  // read or write the file, which holds a password and a signature in plain text.
  struct stat st {};
  ASSERT_EQ(::stat(wd.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The save stamped the record; everything else reads back the same.
  ConfigValues stamped = cfg.Get();
  EXPECT_EQ(stamped.ConfiguredBy, "auto");
  // regex_match must cover the whole text, so fractions of a second would fail. Both
  // "2021-03-04T10:20:30Z" and a numeric offset such as "+01:00" in place of the Z are accepted.
  EXPECT_TRUE(std::regex_match(stamped.ConfiguredAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << stamped.ConfiguredAt;
  // A second Configs has nothing in memory yet, so what it returns can only come from the saved
  // file.
  Configs again(wd.dir.Path().string());
  ASSERT_FALSE(again.LoadFromFile());
  EXPECT_EQ(again.Get(), stamped);
  // With the one expected difference copied over, a single comparison covers all remaining values,
  // and a field added to the record later is covered too once its operator== includes it.
  loaded.ConfiguredAt = stamped.ConfiguredAt;
  EXPECT_EQ(stamped, loaded);
}

// Decoding and encoding again must give identical bytes, so the shipped file has to be in the
// encoder's own form: the same key order, spacing, escapes and number format. Newlines at its end
// are stripped first because the encoder writes none.
TEST(ConfigsTest, TheShippedDefaultsEncodeToTheirOwnBytes) {
  std::string file = testing::ReadFile(fs::path(QUELVAR_SOURCE_DIR) / "defaults" / "config.json");
  while (!file.empty() && file.back() == '\n') file.pop_back();
  ConfigValues v;
  ASSERT_FALSE(DecodeConfigValues(file, v));
  auto out = EncodeConfigValues(v);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value, file);
}

// Four settings have a non-empty default that the load fills in. The remaining keys are still
// written on save, with their empty or zero values.
TEST(ConfigsTest, AnEmptyObjectLoadsTheDefaultsAndSavesEveryKey) {
  WorkDir wd("{}");
  Configs cfg(wd.dir.Path().string());
  ASSERT_FALSE(cfg.LoadFromFile());
  ConfigValues v = cfg.Get();
  EXPECT_EQ(v.MaxFlex, "5000");
  EXPECT_EQ(v.MaxFlexDuration, "3");
  EXPECT_EQ(v.MinRestTime, "2");
  EXPECT_EQ(v.InfluxDBUrl, "http://localhost:8086/query");
  ASSERT_FALSE(cfg.SaveToFile());
  std::string saved = wd.Read();
  EXPECT_EQ(keysInOrder(saved), kKeyOrder);
  auto doc = nlohmann::json::parse(saved);
  // A list that was never set is written as null, not as an empty array.
  EXPECT_TRUE(doc["flex_devices"].is_null());
  EXPECT_TRUE(doc["available_times"].is_null());
  EXPECT_EQ(doc["trust_percent"].dump(), "0");
  // Both searches must hit the same position. If the zero were written as 0.0, the first search
  // would find nothing and return npos while the second still found the key.
  EXPECT_EQ(saved.find("\"trust_percent\":0,"), saved.find("\"trust_percent\""));
}

// An empty text counts as not set, so "max_flex":"" becomes "5000", whereas the non-empty "7" and
// the given URL are kept.
TEST(ConfigsTest, DefaultsFillOnlyEmptyValues) {
  WorkDir wd(R"({"max_flex":"","min_rest_time":"7","influx_db_url":"http://x/query"})");
  Configs cfg(wd.dir.Path().string());
  ASSERT_FALSE(cfg.LoadFromFile());
  EXPECT_EQ(cfg.Get().MaxFlex, "5000");
  EXPECT_EQ(cfg.Get().MinRestTime, "7");
  EXPECT_EQ(cfg.Get().InfluxDBUrl, "http://x/query");
}

// Decoding into a record that already holds values shows what null does to each kind: texts, flags
// and numbers stay, a list is reset to "no list".
TEST(ConfigsTest, NullLeavesValuesButClearsLists) {
  ConfigValues v;
  v.MeterID = "m";
  v.Activated = true;
  v.Ndays = 3;
  v.FlexDevices = std::vector<std::string>{"flex_1"};
  v.AvailableTimes = std::vector<std::string>{"1"};
  ASSERT_FALSE(DecodeConfigValues(
      R"({"meter_id":null,"activated":null,"n_days":null,"flex_devices":null,"available_times":["2",null]})", v));
  EXPECT_EQ(v.MeterID, "m");
  EXPECT_TRUE(v.Activated);
  EXPECT_EQ(v.Ndays, 3);
  EXPECT_FALSE(v.FlexDevices);
  // Inside a list null is not skipped but becomes an empty text, so the positions of the other
  // elements do not shift.
  EXPECT_EQ(v.AvailableTimes, (std::vector<std::string>{"2", ""}));
  ASSERT_FALSE(DecodeConfigValues("null", v));  // a null file changes nothing
  EXPECT_EQ(v.MeterID, "m");
}

TEST(ConfigsTest, BadFilesFailAndChangeNothing) {
  // The number cases depend on how the parser stores a value. 18446744073709551615 still fits an
  // unsigned 64-bit integer and is printed digit by digit; one more no longer fits, becomes a
  // double and is printed as 1.8446744073709552e+19. 1e3 is also held as a double, so it is
  // refused as fractional although its value is whole. 1e400 exceeds even a double and already
  // fails in the parser.
  struct Case {
    const char* content;
    const char* want;  // part of the error text
  } cases[] = {
      {"", "unexpected end of input"},
      {"{\"max_flex\":", "unexpected end of input"},
      {"not json", "syntax error"},
      {"{} {}", "syntax error"},
      {"[]", "an array where an object is expected"},
      {"\"text\"", "a string where an object is expected"},
      {R"({"n_days":"5"})", "config key \"n_days\": a string where an integer is expected"},
      {R"({"n_days":5.5})", "config key \"n_days\": a fractional number where an integer is expected"},
      {R"({"n_days":18446744073709551615})", "config key \"n_days\": number 18446744073709551615 out of range"},
      // Too large even for an unsigned 64-bit number: the parser holds it as a double.
      {R"({"n_days":18446744073709551616})", "config key \"n_days\": number 1.8446744073709552e+19 out of range"},
      {R"({"n_days":-9223372036854775809})", "config key \"n_days\": number -9.223372036854776e+18 out of range"},
      {R"({"n_days":-1e30})", "config key \"n_days\": number -1e+30 out of range"},
      {R"({"n_days":1e3})", "config key \"n_days\": a fractional number where an integer is expected"},
      {R"({"activated":"true"})", "config key \"activated\": a string where a boolean is expected"},
      {R"({"activated":1})", "config key \"activated\": a number where a boolean is expected"},
      {R"({"trust_percent":"0.5"})", "config key \"trust_percent\": a string where a number is expected"},
      {R"({"trust_percent":1e400})", "number overflow parsing '1e400'"},
      {R"({"flex_devices":"flex_1"})", "config key \"flex_devices\": a string where an array of strings"},
      {R"({"flex_devices":[12]})", "config key \"flex_devices\": a number where a string in the array"},
      {R"({"lat":59.9})", "config key \"lat\": a fractional number where a string is expected"},
      {R"({"meter_id":{}})", "config key \"meter_id\": an object where a string is expected"},
      {"{\"meter_id\":\"\xff\"}", "invalid"},
  };
  for (const auto& c : cases) {
    // The earlier keys of the file are good; none of them may land.
    WorkDir wd(c.content);
    Configs cfg(wd.dir.Path().string());
    auto err = cfg.LoadFromFile();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.content << " -> " << err.Text();
    EXPECT_EQ(cfg.Get(), ConfigValues{}) << c.content;  // not even the defaults
    // A load that fails must not rewrite or repair the file.
    EXPECT_EQ(wd.Read(), c.content);
  }
  // The first key is valid and the second is not. MeterID must still be empty afterwards, so
  // values may reach the record only once the whole file has been accepted.
  WorkDir partial(R"({"meter_id":"kept?","n_days":"5"})");
  Configs cfg(partial.dir.Path().string());
  EXPECT_TRUE(cfg.LoadFromFile());
  EXPECT_EQ(cfg.Get().MeterID, "");
}

// Both ends of the signed 64-bit range are accepted. One below the minimum, -9223372036854775809,
// is among the refused values of the table above.
TEST(ConfigsTest, TheWholeRangeOfIntegersLoads) {
  ConfigValues v;
  ASSERT_FALSE(DecodeConfigValues(R"({"n_days":-9223372036854775808})", v));
  EXPECT_EQ(v.Ndays, std::numeric_limits<std::int64_t>::min());
  ASSERT_FALSE(DecodeConfigValues(R"({"n_days":9223372036854775807})", v));
  EXPECT_EQ(v.Ndays, std::numeric_limits<std::int64_t>::max());
}

// Only a regular file of at most 1 MB is read; anything else fails at once, without opening it, and
// is left as it was.
TEST(ConfigsTest, OnlyASmallRegularFileLoads) {
  // The two braces plus kMaxConfigBytes - 2 spaces make exactly 1048576 bytes of valid JSON. The
  // limit itself is allowed; the case with one more space is refused.
  const std::string padded = "{" + std::string(kMaxConfigBytes - 2, ' ') + "}";  // 1 MB exactly
  using Make = std::function<void(const testing::TempDir& dir, const fs::path& file)>;
  struct Case {
    const char* name;
    Make make;
    std::string want;  // after the path; empty: loads
  } cases[] = {
      {"1 MB", [&](auto& dir, auto&) { dir.WriteFile("data/config.json", padded); }, ""},
      {"link to a file", [](auto& dir, auto& file) { fs::create_symlink(dir.WriteFile("real.json", "{}"), file); },
       ""},
      {"1 MB and a byte", [&](auto& dir, auto&) { dir.WriteFile("data/config.json", padded + " "); },
       " is larger than 1048576 bytes"},
      {"link to /dev/zero", [](auto&, auto& file) { fs::create_symlink("/dev/zero", file); },
       " is not a regular file"},
      {"fifo", [](auto&, auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, " is not a regular file"},
      {"folder", [](auto&, auto& file) { fs::create_directory(file); }, " is not a regular file"},
      {"missing", [](auto&, auto&) {}, ": no such file or directory"},
      {"dangling link", [](auto& dir, auto& file) { fs::create_symlink(dir.Path() / "gone", file); },
       ": no such file or directory"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The folder is made here because several cases create the entry directly in it, without going
    // through WriteFile.
    fs::create_directory(dir.Path() / "data");
    Configs cfg(dir.Path().string());
    fs::path file = cfg.Path();
    c.make(dir, file);
    // symlink_status does not follow links, so a link is recorded as a link and not as its target.
    // For the missing file it gives not_found, and the comparison after the load then shows that
    // nothing was created.
    auto type = fs::symlink_status(file).type();
    // Opening a fifo for reading would block until a writer appears, and reading /dev/zero would
    // never reach an end, so a load that tried either would hang the test here.
    auto err = cfg.LoadFromFile();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(cfg.Get().MaxFlex, "5000") << c.name;
      continue;
    }
    // Two message shapes are built from one table. A text starting with ':' comes from a failed
    // stat and gives "stat <path>: no such file or directory"; the others follow the path
    // directly, as in "<path> is not a regular file".
    std::string want = (c.want[0] == ':' ? "stat " : "") + file.string() + c.want;
    EXPECT_EQ(err.Text(), want) << c.name;
    EXPECT_EQ(cfg.Get(), ConfigValues{}) << c.name;
    EXPECT_EQ(fs::symlink_status(file).type(), type) << c.name;
  }
}

TEST(ConfigsTest, IsConfiguredNeedsDevicesMeterSignatureAndDeviceId) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // The pattern gives just level and message, so a logged line can be compared exactly, without a
  // timestamp.
  sink->set_pattern("%l %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

  // Each case starts from a record that passes and then spoils one field, so a false result can be
  // blamed on that field alone.
  auto complete = [](ConfigValues& v) {
    v.FlexDevices = std::vector<std::string>{"flex_12"};
    v.MeterID = "707057500012345678";
    v.Signature = "key";
    v.WeltoDeviceID = "dev";
  };
  struct Case {
    const char* name;
    void (*spoil)(ConfigValues&);
    bool want;
  } cases[] = {
      {"complete", [](ConfigValues&) {}, true},
      {"no signature", [](ConfigValues& v) { v.Signature.clear(); }, false},
      {"no meter", [](ConfigValues& v) { v.MeterID.clear(); }, false},
      {"no device id", [](ConfigValues& v) { v.WeltoDeviceID.clear(); }, false},
      {"empty device list", [](ConfigValues& v) { v.FlexDevices = std::vector<std::string>{}; }, false},
      {"no device list", [](ConfigValues& v) { v.FlexDevices.reset(); }, false},
  };
  for (const auto& c : cases) {
    // Nothing is loaded or saved here; the record is filled in memory through Update.
    Configs cfg("./");
    cfg.Update([&](ConfigValues& v) {
      complete(v);
      c.spoil(v);
    });
    // Drops the output of earlier cases and of the Update above, so the comparison sees only what
    // IsConfigured logs.
    log.str("");
    EXPECT_EQ(cfg.IsConfigured(), c.want) << c.name;
    EXPECT_EQ(log.str(), c.want ? "" : "warning Not configured yet\n") << c.name;
  }
  // The sink writes to the local stream `log`, so the old logger has to be back before this
  // function returns. The loop uses EXPECT and not ASSERT, which means a failed case cannot skip
  // this line.
  spdlog::set_default_logger(previous);
}

// The save replaces the file whole: when the write fails, the old file stays byte for byte, and the
// record stays what the file holds (the change and the stamps are dropped).
TEST(ConfigsTest, AFailedSaveLeavesTheOldFileAndTheRecordIntact) {
  const std::string old = R"({"meter_id":"old","signature":"s"})";
  WorkDir wd(old);
  Configs cfg(wd.dir.Path().string());
  ASSERT_FALSE(cfg.LoadFromFile());
  const ConfigValues loaded = cfg.Get();

  // By default SIGXFSZ ends the process when a write exceeds the size limit. With the signal
  // ignored, the write fails with an error instead, and that is the path under test.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  small.rlim_cur = 64;  // the record needs far more
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = cfg.UpdateAndSave([](ConfigValues& v) { v.MeterID = "new"; });
  // Lifted before any result is checked, because the limit applies to every file the process
  // writes, the test's own output included if it goes to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_TRUE(err);
  EXPECT_EQ(wd.Read(), old);
  EXPECT_EQ(cfg.Get(), loaded);
  // A temporary file left by the failed save would show up as a second name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(wd.File().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});

  // A later save must work again, and it must write "old": the dropped change may not linger in
  // the record and reach the file this way.
  ASSERT_FALSE(cfg.SaveToFile());
  EXPECT_EQ(nlohmann::json::parse(wd.Read())["meter_id"], "old");
}

// What the loader would refuse is never written: the file stays loadable whatever the record holds.
TEST(ConfigsTest, ARecordTooLargeToLoadAgainIsNotWritten) {
  const std::string old = R"({"lat":"59.9"})";
  WorkDir wd(old);
  Configs cfg(wd.dir.Path().string());
  // The latitude alone takes up the whole limit, so the keys, quotes and other values push the
  // encoded record over it. The exact total depends on those, hence the pattern with five free
  // digits after "10".
  auto err = cfg.UpdateAndSave([](ConfigValues& v) { v.Latitude = std::string(kMaxConfigBytes, '1'); });
  // The file was never loaded, so the record is still a fresh one, and its empty latitude shows
  // that the refused value was taken back.
  EXPECT_EQ(cfg.Get().Latitude, "");
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("config would be 10[0-9]{5} bytes, more than the 1048576 that are read")))
      << err.Text();
  EXPECT_EQ(wd.Read(), old);
}

TEST(ConfigsTest, ANonFiniteTrustFactorIsNotWritten) {
  WorkDir wd("{}");
  Configs cfg(wd.dir.Path().string());
  // JSON has no way to write NaN, so the encoder reports an error and the file must keep its old
  // content.
  auto err = cfg.UpdateAndSave([](ConfigValues& v) { v.TrustPercent = std::nan(""); });
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
  EXPECT_EQ(wd.Read(), "{}");
}


// The names of the files in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A process killed (SIGKILL) at any moment of a save leaves the old record or the new one, never an
// empty or torn file: 1000 times a child saves one of two records (each larger than a page) in a loop
// and is killed after a random short while, and a fresh record loads the file. The temporary files the
// kills leave are removed by that load.
TEST(ConfigsTest, KilledSavesLeaveTheOldOrTheNewRecordAndTheNextLoadCleansUp) {
  WorkDir wd(R"({"lat":"start"})");
  // Gives 100 texts of 100 equal letters, 10000 characters in all. As every text of one record
  // uses the same letter, a mixture of the two records could match neither.
  const auto fill = [](char c) { return std::vector<std::string>(100, std::string(100, c)); };
  // A record's values without the stamps each save sets.
  const auto unstamped = [](ConfigValues v) {
    v.ConfiguredAt.clear();
    v.ConfiguredBy.clear();
    return v;
  };
  // Both records start from a loaded one and so carry the defaults already. Without that, the load
  // in each round would fill in values such as max_flex "5000" and the comparison with `a` or `b`
  // would fail.
  Configs base(wd.dir.Path().string());
  ASSERT_FALSE(base.LoadFromFile());
  ConfigValues a = base.Get(), b = base.Get();
  a.Latitude = "a";
  a.FlexDevices = fill('a');
  b.Latitude = "b";
  b.FlexDevices = fill('b');
  const fs::path data = wd.File().parent_path();
  int leftovers = 0;
  const auto started = std::chrono::steady_clock::now();
  quelvar::testing::KillWriterAtRandom(
      1000,
      [&](int k) {
        (void)base.UpdateAndSave([&](ConfigValues& v) { v = k % 2 == 0 ? a : b; });
      },
      [&](int round) {
        const int left = static_cast<int>(namesIn(data).size()) - 1;  // one save was under way at most
        leftovers += left;
        // Has to exist before the load, as the removal is logged during it.
        quelvar::testing::LogCapture log;
        Configs loaded(wd.dir.Path().string());
        ASSERT_FALSE(loaded.LoadFromFile()) << "round " << round;
        const ConfigValues v = unstamped(loaded.Get());
        // "start" is accepted for a kill that comes before a save has replaced the file written at
        // the top.
        ASSERT_TRUE(v.Latitude == "start" || v == unstamped(a) || v == unstamped(b))
            << "round " << round << ": " << v.Latitude;
        ASSERT_EQ(namesIn(data), std::vector<std::string>{"config.json"}) << "round " << round;
        // The message names one file, so its count equals `left` both when nothing remained (0)
        // and when one temporary file did (1).
        ASSERT_EQ(log->Count(spdlog::level::info, "Removed 1 unfinished writes of the config file"), left)
            << "round " << round;
      });
  std::printf("1000 killed saves in %lld ms, %d temporary files left by the kills\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()),
              leftovers);
}

// The load removes only what a save of this record leaves: another store's temporary file, a name of
// another length, a folder and a symbolic link with the record's pattern all stay.
TEST(ConfigsTest, TheLoadRemovesOnlyTheRecordsOwnUnfinishedWrites) {
  WorkDir wd(R"({"lat":"59.9"})");
  const fs::path data = wd.File().parent_path();
  // Both names end in six characters after "tmp-", the form a save uses. One file holds a torn
  // record and the other is empty, and the load must remove them without looking at that
  // difference.
  wd.dir.WriteFile("data/.config.json.tmp-a1B2c3", "{\"lat\":");
  wd.dir.WriteFile("data/.config.json.tmp-Zz9Yy8", "");
  // Near misses: seven and five characters at the end instead of six, two other base names, and
  // one name without the leading dot.
  const std::vector<std::string> kept = {".config.json.tmp-1234567", ".config.json.tmp-12345", ".outbox.jsonl.tmp-a1B2c3",
                                         ".session.json.tmp-a1B2c3", "config.json.tmp-a1B2c3"};
  for (const auto& name : kept) wd.dir.WriteFile("data/" + name, "x");
  // "folder" and "linkto" are six characters long as well, so these two names fit the pattern and
  // just their file type keeps them from being removed.
  fs::create_directory(data / ".config.json.tmp-folder");
  fs::create_symlink(wd.File(), data / ".config.json.tmp-linkto");
  Configs cfg(wd.dir.Path().string());
  ASSERT_FALSE(cfg.LoadFromFile());
  EXPECT_EQ(cfg.Get().Latitude, "59.9");
  std::vector<std::string> want = kept;
  // The matching folder and link belong to the expected names; the two regular files written first
  // do not.
  want.insert(want.end(), {".config.json.tmp-folder", ".config.json.tmp-linkto", "config.json"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(data), want);
}

}  // namespace
}  // namespace quelvar::model
