// The app screen's management commands over the real broker: reply bytes, correlation and tagging,
// their effects on the configuration file, the engine and the states, and what bad values do.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "fixtures/locked_folder.hpp"

namespace quelvar::router {
namespace {

using namespace testing;
using quelvar::testing::LockedFolder;
namespace fs = std::filesystem;

class AppCommandsTest : public AppTest {
 protected:
  // Sends the command, then a state request as a marker, and gives every message that came back on
  // the response topic before the marker's answer (replies go out in order from one thread).
  std::vector<vrelkit::testing::RawMessage> Exchange(const std::string& type, const std::string& valType = "null",
                                                     const std::string& rawVal = "null") {
    // Not through Send, which reads the request back: a value may be what JSON cannot hold.
    devices().PublishRaw(kAppCommandTopic, standin::RawEnvelope(type, "quelvar", valType, rawVal, "null", "", kRespTo, "tester"));
    const std::string marker = Send("cmd.app.get_state");
    std::vector<vrelkit::testing::RawMessage> got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = peer_->Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) break;
      if (m->topic != kRespTo) continue;
      auto env = nlohmann::json::parse(m->payload);
      if (env.value("corid", "") == marker) return got;
      got.push_back(*m);
    }
    ADD_FAILURE() << "the marker was never answered";
    return got;
  }
  // The exact bytes of the reply's "val".
  static std::string ValBytes(const std::string& payload) {
    const auto from = payload.find("\"val\":") + 6;
    const auto to = payload.find(",\"tags\":");
    return payload.substr(from, to - from);
  }
  std::string FileBytes() { return quelvar::testing::ReadFile(dir_.Path() / "data/config.json"); }
};

// Get and set of the text settings and the trust factor: uncorrelated, untagged replies; the text is
// stored as sent; a value of the wrong kind is ignored without a reply and leaves the file alone.
TEST_F(AppCommandsTest, SettingsAreStoredAndEchoedWithoutCorrelation) {
  WriteConfig({{"trust_percent", 0.25}, {"lat", "59.9"}});
  start();
  struct Case {
    const char* type;
    const char* valType;
    const char* val;
    const char* replyType;  // "" for no reply
    const char* replyVal;
    const char* key;  // in the file, with the value it then has
    nlohmann::json stored;
  } cases[] = {
      {"cmd.latitude.get", "null", "null", "evt.latitude.get", R"("59.9")", "lat", "59.9"},
      {"cmd.latitude.set", "string", R"("abc")", "evt.latitude.set", R"("abc")", "lat", "abc"},
      {"cmd.latitude.get", "null", "null", "evt.latitude.get", R"("abc")", "lat", "abc"},
      {"cmd.latitude.set", "int", "5", "", "", "lat", "abc"},
      {"cmd.longitude.set", "string", R"("<10.7&>")", "evt.longitude.set", R"("\u003c10.7\u0026\u003e")", "lon",
       "<10.7&>"},
      {"cmd.longitude.get", "null", "null", "evt.longitude.get", R"("\u003c10.7\u0026\u003e")", "lon", "<10.7&>"},
      {"cmd.installerid.set", "string", R"("")", "evt.installerid.set", R"("")", "installer_id", ""},
      {"cmd.installerid.set", "string", R"("inst-9")", "evt.installerid.set", R"("inst-9")", "installer_id", "inst-9"},
      {"cmd.installerid.get", "null", "null", "evt.installerid.get", R"("inst-9")", "installer_id", "inst-9"},
      {"cmd.trustpercent.get", "null", "null", "evt.trustpercent.get", "0.25", "trust_percent", 0.25},
      {"cmd.trustpercent.set", "float", "0.5", "evt.trustpercent.set", "0.5", "trust_percent", 0.5},
      {"cmd.trustpercent.set", "string", R"("0.7")", "", "", "trust_percent", 0.5},
      {"cmd.trustpercent.get", "null", "null", "evt.trustpercent.get", "0.5", "trust_percent", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val);
    const std::string before = FileBytes();
    const auto replies = Exchange(c.type, c.valType, c.val);
    if (*c.replyType == '\0') {
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(FileBytes(), before);
    } else {
      ASSERT_EQ(replies.size(), 1u);
      const auto env = nlohmann::json::parse(replies[0].payload);
      EXPECT_EQ(env["type"], c.replyType);
      EXPECT_EQ(env["serv"], "quelvar");
      EXPECT_EQ(env["corid"], "");
      EXPECT_FALSE(env.contains("src"));
      EXPECT_EQ(ValBytes(replies[0].payload), c.replyVal);
    }
    EXPECT_EQ(OnDisk()[c.key], c.stored);
  }
  EXPECT_EQ(router().Engine().GetTrustPercent(), 0.5);
  EXPECT_EQ(fs::status(dir_.Path() / "data/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The baseline days and the trust factor are taken only where the engine can use them: at least one
// whole day, a trust above 0 and at most 1. Anything else is refused with its line and changes nothing;
// a value that does not read as its kind arrives as 0 and is refused the same way.
TEST_F(AppCommandsTest, DaysAndTrustOutsideTheirRangeAreRefused) {
  WriteConfig({{"trust_percent", 0.25}, {"n_days", 7}});
  start();
  const std::string before = FileBytes();
  constexpr const char* kBadDays = "error Incorrect request format ";
  struct Case {
    const char* type;
    const char* val;
    const char* line;  // "" when the request is not even an envelope
  } cases[] = {
      {"cmd.trustpercent.set", "0", "warning Trust cannot be set to 00"},
      {"cmd.trustpercent.set", "1", "warning Trust cannot be set to 01"},
      {"cmd.trustpercent.set", "-0.5", "warning Trust cannot be set to -0"},
      {"cmd.trustpercent.set", "1.5", "warning Trust cannot be set to 02"},
      {"cmd.trustpercent.set", "2.5", "warning Trust cannot be set to 02"},
      {"cmd.trustpercent.set", R"("abc")", "warning Trust cannot be set to 00"},
      {"cmd.trustpercent.set", "NaN", ""},
      {"cmd.ndays.set", R"("abc")", kBadDays},
      {"cmd.ndays.set", "-5", kBadDays},
      {"cmd.ndays.set", "0", kBadDays},
      {"cmd.ndays.set", "12.5", kBadDays},
      {"cmd.ndays.set", "1e3", kBadDays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val);
    LogCapture log;
    const bool days = std::string(c.type) == "cmd.ndays.set";
    EXPECT_TRUE(Exchange(c.type, days ? "int" : "float", c.val).empty());
    if (*c.line != '\0') {
      EXPECT_EQ(log.Count(c.line), 1);
    }
    EXPECT_EQ(log.Count("changed"), 0);
  }
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(router().Engine().GetTrustPercent(), 0.25);
  EXPECT_EQ(router().Engine().GetNDays(), 7);

  // The edge of the days is taken.
  EXPECT_TRUE(Exchange("cmd.ndays.set", "int", "1").empty());
  EXPECT_EQ(OnDisk()["n_days"], 1);
  EXPECT_EQ(router().Engine().GetNDays(), 1);
}

TEST_F(AppCommandsTest, LogLevelAndDaysAreSavedWithoutAReply) {
  start();
  struct Case {
    const char* type;
    const char* valType;
    const char* val;
    bool changes;
    const char* line;  // the info line; "" for none
    spdlog::level::level_enum level;  // of the logger afterwards (the capture's starts at trace)
    const char* key;
    nlohmann::json stored;
  } cases[] = {
      {"cmd.log.set_level", "string", R"("debug")", true, "Log level updated to = debug", spdlog::level::debug,
       "log_level", "debug"},
      // The line comes after the change, so a level above info hides it.
      {"cmd.log.set_level", "string", R"("WARN")", true, "", spdlog::level::warn, "log_level", "WARN"},
      {"cmd.log.set_level", "string", R"("loud")", false, "", spdlog::level::trace, "log_level", "WARN"},
      {"cmd.log.set_level", "int", "5", false, "", spdlog::level::trace, "log_level", "WARN"},
      {"cmd.ndays.set", "int", "7", true, "NDays configuration is changed to 7", spdlog::level::trace, "n_days", 7},
      {"cmd.ndays.set", "int", "30", true, "NDays configuration is changed to 30", spdlog::level::trace, "n_days", 30},
      {"cmd.ndays.set", "string", R"("7")", false, "", spdlog::level::trace, "n_days", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val);
    LogCapture log;
    const std::string before = FileBytes();
    EXPECT_TRUE(Exchange(c.type, c.valType, c.val).empty());
    EXPECT_EQ(spdlog::default_logger()->level(), c.level);
    if (*c.line != '\0') {
      EXPECT_EQ(log->Count(spdlog::level::info, c.line), 1);
    }
    if (!c.changes) {
      EXPECT_EQ(FileBytes(), before);
      for (const auto& l : log->Lines()) EXPECT_EQ(l.text.find("updated"), std::string::npos) << l.text;
    }
    EXPECT_EQ(OnDisk()[c.key], c.stored);
  }
  EXPECT_EQ(router().Engine().GetNDays(), 30);
}

// Every command that writes the file from a value of the bus refuses a value beyond the settings'
// bounds, without a change: the file stays byte for byte and still loads at the next start. A value at
// the bound is taken.
TEST_F(AppCommandsTest, SettingsFromTheBusAreBoundedSoTheFileStillLoads) {
  WriteConfig({{"flex_devices", {"flex_2"}}, {"lat", "59.9"}, {"installer_id", "inst-1"}});
  start();
  const std::string huge(3'000'000, '1');  // within the transport's payload limit
  const std::string over(model::kMaxSettingBytes + 1, 'x');
  const std::string atBound(model::kMaxSettingBytes, 'x');
  const auto entries = [](std::size_t n, const std::string& entry) { return std::vector<std::string>(n, entry); };
  const std::string app = lifecycle_.AppState();
  const std::string config = lifecycle_.ConfigState();
  struct Case {
    const char* type;
    nlohmann::json val;  // a text for the single settings, the form for the configuration request
    const char* line;    // the refusal's line; "" when there is none, nullptr when the value is taken
  } cases[] = {
      {"cmd.latitude.set", huge, "Latitude is too long (3000000 bytes, at most 256)"},
      {"cmd.longitude.set", over, "Longitude is too long (257 bytes, at most 256)"},
      {"cmd.installerid.set", huge, "Installer ID is too long (3000000 bytes, at most 256)"},
      {"cmd.log.set_level", huge, ""},
      {"cmd.config.extended_set", {{"meter_id", huge}}, "Meter ID is too long (3000000 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"provider_id", over}}, "Provider ID is too long (257 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"lat", "1." + huge}}, "Latitude is too long (3000002 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"lon", huge}}, "Longitude is too long (3000000 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"installer_id", huge}}, "Installer ID is too long (3000000 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"flex_code", huge}}, "Flex code is too long (3000000 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"max_flex", huge}}, "Max flex is too long (3000000 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"installer_id", "inst-1"}, {"flex_devices", entries(20'000, "flex_2")}},
       "Flex devices has too many entries (20000, at most 256)"},
      {"cmd.config.extended_set", {{"installer_id", "inst-1"}, {"flex_devices", {"flex_2", "flex_" + over}}},
       "Flex devices has an entry that is too long (262 bytes, at most 256)"},
      {"cmd.config.extended_set", {{"installer_id", "inst-1"}, {"available_times", {huge}}},
       "Available times has an entry that is too long (3000000 bytes, at most 256)"},
      {"cmd.installerid.set", atBound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.val.dump().substr(0, 60));
    LogCapture log;
    const std::string before = FileBytes();
    const model::ConfigValues stored = Stored();
    if (std::string(c.type) == "cmd.config.extended_set") {
      const nlohmann::json reply = ReplyTo(SendConfig(c.val));
      ASSERT_TRUE(reply.is_object()) << "no reply";
      EXPECT_EQ(reply["type"], "evt.app.config_report");
      EXPECT_EQ(reply["val"]["op_status"], "error");
      EXPECT_EQ(log->Count(spdlog::level::err, c.line), 1);
      EXPECT_EQ(ErrorMessage(), c.line);
    } else {
      const auto replies = Exchange(c.type, "string", c.val.dump());
      if (c.line == nullptr) {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(OnDisk()["installer_id"], c.val);
        continue;
      }
      EXPECT_TRUE(replies.empty());
      if (*c.line != '\0') {
        EXPECT_EQ(log->Count(spdlog::level::warn, c.line), 1);
      }
    }
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(Stored(), stored);
    model::Configs restarted(dir_.Path().string());
    EXPECT_FALSE(restarted.LoadFromFile());
  }
  // No refusal moved the states.
  EXPECT_EQ(lifecycle_.AppState(), app);
  EXPECT_EQ(lifecycle_.ConfigState(), config);
}

// With a data folder that takes no file, every command that saves says so and changes nothing: the
// record stays what the file holds (so a restart brings back what the app ran with), the engine and the
// states keep theirs, and the failure is logged.
TEST_F(AppCommandsTest, AFailedSaveIsReportedAndChangesNothing) {
  WriteConfig({{"flex_devices", {"flex_2"}}, {"meter_id", "707057500000000001"}, {"lat", "59.9"},
               {"lon", "10.7"}, {"installer_id", "inst-1"}, {"welto_device_id", "hh-1"}, {"signature", "key-1"},
               {"activated", true}, {"n_days", 5}, {"trust_percent", 0.25}});
  start();
  LockedFolder locked(dir_.Path() / "data");
  if (!locked.Locked()) GTEST_SKIP() << "cannot make the data folder refuse new files here";
  const std::string before = FileBytes();
  const model::ConfigValues stored = Stored();
  const auto app = lifecycle_.AppState();
  const auto config = lifecycle_.ConfigState();
  const auto button = [](const char* op) {
    return nlohmann::json{{"op", op}, {"op_status", "error"}, {"next", "config"}, {"error_code", ""},
                          {"error_text", "Can't save config file"}};
  };
  struct Case {
    const char* type;
    const char* valType;
    std::string val;
    nlohmann::json replyVal;  // null: no reply
  } cases[] = {
      {"cmd.config.extended_set", "object",
       R"({"meter_id":"707057500000000002","lat":"60.1","lon":"10.7","installer_id":"inst-2","flex_devices":["flex_3"]})",
       {{"op_status", "error"}, {"app", app}, {"config", config}}},
      {"cmd.quelvar.deactivate", "null", "null", button("cmd.quelvar.deactivate")},
      {"cmd.quelvar.activate", "null", "null", button("cmd.quelvar.activate")},
      {"cmd.latitude.set", "string", R"("60.1")", nullptr},
      {"cmd.installerid.set", "string", R"("inst-2")", nullptr},
      {"cmd.ndays.set", "int", "9", nullptr},
      {"cmd.trustpercent.set", "float", "0.5", nullptr},
      {"cmd.log.set_level", "string", R"("error")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    if (c.replyVal.is_null()) {
      EXPECT_TRUE(Exchange(c.type, c.valType, c.val).empty());
    } else if (c.replyVal.contains("app")) {  // the configuration report
      const nlohmann::json reply = ReplyTo(Send(c.type, c.valType, c.val));
      ASSERT_TRUE(reply.is_object()) << "no reply";
      EXPECT_EQ(reply["val"]["op_status"], "error");
      EXPECT_EQ(reply["val"]["app_state"]["app"], app);
      EXPECT_EQ(reply["val"]["app_state"]["config"], config);
      EXPECT_EQ(ErrorMessage(), "Can't save config file");
    } else {
      const nlohmann::json reply = ReplyTo(Send(c.type, c.valType, c.val));
      ASSERT_TRUE(reply.is_object()) << "no reply";
      EXPECT_EQ(reply["val"], c.replyVal);
    }
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);  // the capture's, unchanged
    EXPECT_EQ(log.Count("error Can't save config file : "), 1);
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(Stored(), stored);
    EXPECT_EQ(lifecycle_.AppState(), app);
    EXPECT_EQ(lifecycle_.ConfigState(), config);
  }
  // The registration's credentials are not used when they cannot be kept.
  {
    LogCapture log;
    backend().PublishReport({{"deviceName", "d"}, {"hubDeviceId", "hh-2"}, {"sasKey", "key-2"}, {"success", true}});
    syncRouter();
    EXPECT_EQ(log.Count("error Can't save config file : "), 1);
    EXPECT_EQ(Stored(), stored);
  }
  EXPECT_EQ(router().Engine().GetWeltoDeviceID(), "hh-1");
  EXPECT_EQ(router().Engine().GetSignature(), "key-1");
  EXPECT_EQ(router().Engine().GetNDays(), 5);
  EXPECT_EQ(router().Engine().GetTrustPercent(), 0.25);
  EXPECT_EQ(FileBytes(), before);
}

// A request whose response topic the broker would take for a protocol error gets no reply anywhere,
// only an error line, and the service keeps its connection: the next request is answered on it.
TEST_F(AppCommandsTest, AResponseTopicTheBrokerWouldRefuseDropsTheReplyNotTheConnection) {
  start();
  vrelkit::testing::RawPeer watcher(Broker().Uri());
  watcher.Subscribe("#");
  LogCapture log;
  std::string deep = kRespTo;  // 30 000 levels in 60 024 bytes
  for (int i = 0; i < 29995; ++i) deep += "/a";
  const std::string cases[] = {
      deep,
      std::string(70000, 'r'),
      kRespTo.substr(0, kRespTo.rfind('/')) + "/+",
      "pt:j1/mt:rsp/#",
      "pt:j1//mt:rsp/rt:app/rn:tester/ad:1",
      kRespTo + std::string(1, '\0') + "/x",
  };
  int dropped = 0;
  for (const auto& respTo : cases) {
    SCOPED_TRACE(respTo.substr(0, 60));
    const std::string request =
        standin::RawEnvelope("cmd.app.get_state", "quelvar", "null", "null", "null", "", respTo, "tester");
    const std::string uid = nlohmann::json::parse(request)["uid"];
    devices().PublishRaw(kAppCommandTopic, request);
    const std::string next = Send("cmd.app.get_state");
    ASSERT_TRUE(ReplyTo(next).is_object()) << "the next request was not answered";
    // The service publishes in order: whatever it sent for the first request came before this reply.
    for (;;) {
      auto m = watcher.Next(60s);
      ASSERT_TRUE(m) << "the watcher never saw the next reply";
      const auto env = nlohmann::json::parse(m->payload, nullptr, false);
      if (!env.is_object()) continue;
      EXPECT_NE(env.value("corid", ""), uid) << "a reply went to " << m->topic.substr(0, 60);
      if (env.value("corid", "") == next) break;
    }
    EXPECT_EQ(log.Count("error Reply evt.app.manifest_report dropped: "), ++dropped);
  }
  EXPECT_EQ(log.Count("Connection lost"), 0);
  EXPECT_TRUE(transport_->IsConnected());
}

// Factory reset forgets the credentials in the engine and the states, not in the file; the system
// reconnect brings the states back. Both answer with the button reply, correlated and tagged.
TEST_F(AppCommandsTest, FactoryResetAndReconnectMoveTheStates) {
  WriteConfig({{"flex_devices", {"flex_2"}}, {"meter_id", "707057500000000001"}, {"welto_device_id", "hh-1"},
               {"signature", "sas-secret"}, {"activated", true}});
  router().Engine().SetCredentials("hh-1", "sas-secret");
  lifecycle_.SetAppState("RUNNING");
  lifecycle_.SetConfigState("CONFIGURED");
  lifecycle_.SetAuthState("AUTHENTICATED");
  start();
  const std::string file = FileBytes();

  std::string uid = Send("cmd.app.factory_reset");
  auto reply = ReplyTo(uid);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["type"], "evt.app.config_action_report");
  EXPECT_EQ(reply["src"], "quelvar-app");
  EXPECT_EQ(reply["val"].dump(),
            R"({"error_code":"","error_text":"","next":"config","op":"cmd.app.factory_reset","op_status":"ok"})");
  EXPECT_EQ(FileBytes(), file);
  EXPECT_EQ(router().Engine().GetWeltoDeviceID(), "");
  EXPECT_EQ(router().Engine().GetSignature(), "");

  uid = Send("cmd.app.get_state");
  reply = ReplyTo(uid);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["type"], "evt.app.manifest_report");
  EXPECT_EQ(reply["src"], "quelvar-app");
  EXPECT_EQ(reply["val"], (nlohmann::json{{"app", "NOT_CONFIGURED"}, {"connection", "NA"}, {"config", "NOT_CONFIGURED"},
                                          {"auth", "NOT_AUTHENTICATED"}, {"last_error_text", ""}, {"last_error_code", ""}}));

  uid = Send("cmd.system.reconnect");
  reply = ReplyTo(uid);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["src"], "quelvar-app");
  EXPECT_EQ(reply["val"]["op"], "cmd.system.reconnect");
  EXPECT_EQ(reply["val"]["next"], "config");
  EXPECT_EQ(lifecycle_.AppState(), "RUNNING");
  EXPECT_EQ(lifecycle_.ConfigState(), "CONFIGURED");
  EXPECT_EQ(lifecycle_.AuthState(), "NOT_AUTHENTICATED");
}

TEST_F(AppCommandsTest, ExtendedReportShowsTheFileWithoutCredentials) {
  WriteConfig({{"welto_device_id", "hh-1"}, {"signature", "sas-secret"}, {"mqtt_server_password", "broker-secret"},
               {"lat", "59.9"}});
  start();
  (void)configs_->SaveToFile();
  const std::string uid = Send("cmd.config.get_extended_report");
  // Read the raw payload: the record is written in the file's key order.
  std::string payload;
  for (;;) {
    auto m = peer_->Next(60s);
    ASSERT_TRUE(m) << "no reply";
    if (m->topic == kRespTo && nlohmann::json::parse(m->payload).value("corid", "") == uid) {
      payload = m->payload;
      break;
    }
  }
  std::string expected = FileBytes();
  for (const char* secret : {"sas-secret", "broker-secret"}) expected.replace(expected.find(secret), std::strlen(secret), "");
  EXPECT_EQ(ValBytes(payload), expected);
  const auto env = nlohmann::json::parse(payload);
  EXPECT_EQ(env["type"], "evt.config.extended_report");
  EXPECT_EQ(env["src"], "quelvar-app");
  EXPECT_EQ(payload.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quelvar::router
