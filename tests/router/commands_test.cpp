// The app screen's flexibility commands, the backend registration and the backend's answer, over the
// real broker with the hub-core, device and backend stand-ins.
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace quelvar::router {
namespace {

using namespace testing;
using standin::BackendAnswer;

// The registration commands: exact bytes of the value, the fallbacks, register against update, and
// nothing sent when a position is not a number.
TEST_F(AppTest, RegistrationSendsTheConfigurationWithItsFallbacks) {
  // A successful answer with a key would replace the stored credentials in the middle of the
  // table, and the choice between register and update hangs on them.
  backend().SetAnswer(BackendAnswer::Silent());
  start();
  // The cases build on each other: `set` changes the stored configuration and nothing is reset
  // between rows, so a row's expected value includes what earlier rows set. Moving or removing a
  // row changes the ones after it.
  struct Case {
    const char* name;
    std::function<void(model::ConfigValues&)> set;
    bool fullSync;
    const char* error;  // the operation's error; "" for none
    const char* type;   // what the backend receives; "" for nothing
    const char* val;
  } cases[] = {
      {"fresh installation",
       [](auto& v) {
         // The settings are converted on the way out: "5000" is divided by a million to give
         // 0.005, and the two times are hours sent as seconds, 2 to 7200 and 3 to 10800.
         v.Latitude = "59.9";
         v.Longitude = "10.7";
         v.MaxFlex = "5000";
         v.MinRestTime = "2";
         v.MaxFlexDuration = "3";
       },
       false, "", "cmd.dudevazar.register_device",
       R"({"name":"site-42","deviceId":"","meterPointId":"","providerId":"","latitude":59.9,"longitude":10.7,)"
       R"("flexCode":"","maxFlex":0.005,"restTimeSeconds":7200,"maxDurationSeconds":10800})"},
      {"settings that are not whole numbers or numbers fall back",
       [](auto& v) {
         // All three texts are unusable, so the values sent are the same as for 5000, 2 and 3.
         // "1.5" is a number but not a whole one, and falls back to 7200 seconds instead of giving
         // 5400.
         v.MaxFlex = "lots";
         v.MinRestTime = "1.5";
         v.MaxFlexDuration = "";
         v.InstallerID = "inst-1";
         v.MeterID = "707057500000000001";
         v.ProviderID = "p-1";
         v.FlexCode = "fc";
       },
       false, "", "cmd.dudevazar.register_device",
       R"({"installerId":"inst-1","name":"site-42","deviceId":"","meterPointId":"707057500000000001",)"
       R"("providerId":"p-1","latitude":59.9,"longitude":10.7,"flexCode":"fc","maxFlex":0.005,)"
       R"("restTimeSeconds":7200,"maxDurationSeconds":10800})"},
      {"the values themselves",
       [](auto& v) {
         // Usable settings replace the fallbacks: 2500 gives 0.0025, 4 gives 14400, and "+1",
         // whose leading plus is accepted, gives 3600.
         v.MaxFlex = "2500";
         v.MinRestTime = "4";
         v.MaxFlexDuration = "+1";
         // An id without a key is not enough for an update. The command stays a registration, now
         // with "deviceId" filled in, until a later row adds the signature.
         v.WeltoDeviceID = "hh-1";
       },
       false, "", "cmd.dudevazar.register_device",
       R"({"installerId":"inst-1","name":"site-42","deviceId":"hh-1","meterPointId":"707057500000000001",)"
       R"("providerId":"p-1","latitude":59.9,"longitude":10.7,"flexCode":"fc","maxFlex":0.0025,)"
       R"("restTimeSeconds":14400,"maxDurationSeconds":3600})"},
      {"full synchronisation without both credentials", [](auto&) {}, true, "", "", ""},
      {"an update once both credentials are there", [](auto& v) { v.Signature = "key-1"; }, false, "",
       "cmd.dudevazar.update_device",
       R"({"installerId":"inst-1","name":"site-42","deviceId":"hh-1","meterPointId":"707057500000000001",)"
       R"("providerId":"p-1","latitude":59.9,"longitude":10.7,"flexCode":"fc","maxFlex":0.0025,)"
       R"("restTimeSeconds":14400,"maxDurationSeconds":3600})"},
      {"full synchronisation carries the key", [](auto&) {}, true, "", "cmd.dudevazar.config_full_sync",
       R"({"installerId":"inst-1","name":"site-42","deviceId":"hh-1","meterPointId":"707057500000000001",)"
       R"("providerId":"p-1","latitude":59.9,"longitude":10.7,"flexCode":"fc","maxFlex":0.0025,)"
       R"("restTimeSeconds":14400,"maxDurationSeconds":3600,"sasKey":"key-1"})"},
      {"empty latitude", [](auto& v) { v.Latitude = ""; }, false, "parsing \"\": invalid syntax", "", ""},
      {"longitude not a number",
       [](auto& v) {
         // The row before left the latitude empty. It is restored so that the longitude is the
         // only position that cannot be read and the error must come from it.
         v.Latitude = "59.9";
         v.Longitude = "east";
       },
       true,
       "parsing \"east\": invalid syntax", "", ""},
  };
  // Holds just the rows that should reach the backend, in order. They are compared after the loop,
  // so a row that wrongly sends something shows up as a shifted or surplus entry.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configs_->Update(c.set);
    const vrelkit::Error err = c.fullSync ? router().SendBackendConfigFullSync() : router().SendBackendInfo();
    EXPECT_EQ(err.Text(), c.error);
    // Tests the first character: an empty `type` means that the row sends nothing. That covers the
    // position errors and also the full synchronisation without credentials, which returns no
    // error.
    if (*c.type) expected.emplace_back(c.type, c.val);
  }
  // A last one, so that anything sent by mistake would show before it.
  configs_->Update([](auto& v) { v.Longitude = "10.7"; });
  // The longitude is valid again, so this call must succeed. With both credentials still stored it
  // sends one more command.
  ASSERT_FALSE(router().SendBackendInfo());
  // The + 1 stands for the closing command just sent. The loop below compares only the earlier
  // ones, by position.
  ASSERT_TRUE(backend().WaitForCommands(expected.size() + 1, 30s));
  const auto got = backend().Commands();
  ASSERT_EQ(got.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    const auto& env = got[i].envelope;
    EXPECT_EQ(got[i].topic, standin::kBackendCommandTopic);
    EXPECT_EQ(env["type"], expected[i].first);
    EXPECT_EQ(env["serv"], "welto-dudevazar");
    EXPECT_EQ(env["val_t"], "object");
    // Parsed objects compare without regard to member order, so this checks the content alone. The
    // search in the payload that follows is the stricter check.
    EXPECT_EQ(env["val"], nlohmann::json::parse(expected[i].second));
    // The value's bytes as written: member order and number forms.
    EXPECT_NE(got[i].payload.find(std::string("\"val\":") + expected[i].second), std::string::npos) << got[i].payload;
    // "src" must be missing altogether, whereas "corid" is present and empty, and "props" and
    // "tags" are present and null.
    EXPECT_FALSE(env.contains("src"));
    EXPECT_EQ(env["corid"], "");
    EXPECT_TRUE(env["props"].is_null());
    EXPECT_TRUE(env["tags"].is_null());
  }
}

// Every flexibility button with its accept and refuse paths: the reply, the states, "activated" on
// disk, the flex state and the switch commands the devices receive.
TEST_F(AppTest, FlexibilityButtonsCheckReadinessAndMoveTheStates) {
  WriteConfig({{"flex_devices", {"flex_2", "flex_3"}}, {"activated", true}});
  start();
  // Keeps hold of the meter the engine found, so that a case can take it away and a later one can
  // put it back.
  const auto meter = router().Engine().WithDeviceData([](const dudevazar::DeviceData& d) { return d.MainHanMeter; });
  ASSERT_TRUE(meter);
  // The defaults describe an installation that is ready and activated, with no session running,
  // and a row names only what differs. Designated initialisers have to follow the order of
  // declaration, so reordering these members breaks the rows.
  struct Setup {
    bool meter = true;
    std::vector<std::string> devices{"flex_2", "flex_3"};
    bool activated = true;
    bool flexState = false;
    bool registered = true;  // the file holds the company credentials
  };
  struct Case {
    const char* type;
    Setup setup;
    // Rows that lack two things fix the order of the checks: without a meter the meter's text
    // wins, both over missing devices and over missing activation. In every refused row the
    // activation flag and the session end as they were set up, and nothing is switched.
    const char* refusal;  // "" when accepted
    bool activatedAfter;
    // Compared with whether a session is running at the end. It is false after an accepted
    // dispatch too, although the devices have been switched off.
    bool flexStateAfter;
    // Both states are put to NOT_CONFIGURED before each command, so that value shows no visible
    // move. Only activate and deactivate on a registered installation lead to RUNNING and
    // CONFIGURED.
    const char* app;      // application and configuration state after
    const char* config;
    // One command for each listed device: an accepted dispatch switches flex_2 and flex_3 off, and
    // an accepted reconnect switches them on.
    int switched;         // switch commands sent
    const char* line;     // the command's first line
  } cases[] = {
      {"cmd.quelvar.activate", {.meter = false, .devices = {}, .activated = false}, "Han Meter Not Found", false, false,
       "NOT_CONFIGURED", "NOT_CONFIGURED", 0, "Activation started"},
      {"cmd.quelvar.activate", {.devices = {}, .activated = false}, "You must select at least one flexible device",
       false, false, "NOT_CONFIGURED", "NOT_CONFIGURED", 0, "Activation started"},
      {"cmd.quelvar.activate", {.activated = false}, "", true, false, "RUNNING", "CONFIGURED", 0, "Activation started"},
      // After a failed configuration request the engine has no credentials; the file decides.
      {"cmd.quelvar.activate", {.activated = false, .registered = false},
       "The installation is not registered: save the settings again", false, false, "NOT_CONFIGURED",
       "NOT_CONFIGURED", 0, "Activation started"},
      {"cmd.quelvar.deactivate", {.flexState = true}, "Cannot be deactivated during dispatch", true, true,
       "NOT_CONFIGURED", "NOT_CONFIGURED", 0, "Deactivation started"},
      {"cmd.quelvar.deactivate", {}, "", false, false, "RUNNING", "CONFIGURED", 0, "Deactivation started"},
      {"cmd.quelvar.deactivate", {.registered = false}, "", false, false, "NOT_CONFIGURED", "NOT_CONFIGURED", 0,
       "Deactivation started"},
      {"cmd.quelvar.dispatch", {.activated = false}, "You must activate first", false, false, "NOT_CONFIGURED",
       "NOT_CONFIGURED", 0, "Dispatch command received"},
      {"cmd.quelvar.dispatch", {.meter = false, .activated = false}, "Han Meter Not Found", false, false,
       "NOT_CONFIGURED", "NOT_CONFIGURED", 0, "Dispatch command received"},
      {"cmd.quelvar.dispatch", {}, "", true, false, "NOT_CONFIGURED", "NOT_CONFIGURED", 2, "Dispatch command received"},
      {"cmd.quelvar.reconnect", {.devices = {}, .flexState = true}, "You must select at least one flexible device", true,
       true, "NOT_CONFIGURED", "NOT_CONFIGURED", 0, "Reconnect command received"},
      {"cmd.quelvar.reconnect", {.flexState = true}, "", true, false, "NOT_CONFIGURED", "NOT_CONFIGURED", 2,
       "Reconnect command received"},
  };
  // A running total, taken after start() so that commands from the start do not count. It is also
  // the index of the next case's first command.
  std::size_t commands = devices().Commands().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (*c.refusal ? c.refusal : "accepted"));
    // A new capture for every case, so the line counts below start from zero.
    LogCapture log;
    // Memory alone would not do: activate and deactivate take the credentials from the file, and
    // the test reads "activated" back from disk.
    ASSERT_FALSE(configs_->UpdateAndSave([&](model::ConfigValues& v) {
      v.FlexDevices = c.setup.devices;
      v.Activated = c.setup.activated;
      v.WeltoDeviceID = c.setup.registered ? "hh-1" : "";
      v.Signature = c.setup.registered ? "key-1" : "";
    }));
    // Clears what an earlier case loaded. Otherwise the id checked after activate and deactivate
    // could be a leftover and would not prove that the file was read.
    router().Engine().SetCredentials("", "");
    router().ResetEnableStates();
    (void)router().Engine().Session().Reconnect();  // no session left from an earlier case
    router().Engine().WithDeviceData([&](dudevazar::DeviceData& d) {
      // The shared pointer is set in every case, so a row without a meter does not affect the next
      // one.
      d.MainHanMeter = c.setup.meter ? meter : nullptr;
      // A session over devices that are all off sends no command of its own.
      if (c.setup.flexState && d.Flexdevices) {
        for (auto& f : *d.Flexdevices) f->CurrentState = false;
      }
    });
    // Has to come after the block above: the devices must already be off when the session begins,
    // or its own switch commands would upset the running total. It also has to follow the
    // reconnect, which ends earlier sessions.
    if (c.setup.flexState) router().Engine().UpdateFlexState(true);
    lifecycle_.SetAppState("NOT_CONFIGURED");
    lifecycle_.SetConfigState("NOT_CONFIGURED");

    // Ask returns only when a reply carries this request's uid as its "corid", so replies to other
    // requests are passed over. On a timeout it gives null, which the next line turns into a clear
    // failure.
    const nlohmann::json reply = Ask(c.type);
    ASSERT_TRUE(reply.is_object()) << "no reply";
    EXPECT_EQ(reply["type"], "evt.app.config_action_report");
    EXPECT_EQ(reply["serv"], "quelvar");
    EXPECT_EQ(reply["val_t"], "object");
    EXPECT_EQ(reply["src"], "quelvar-app");
    // An ordered object keeps the members as listed here, so dump() gives the byte order expected
    // on the wire. The plain json type would sort them by name.
    const nlohmann::ordered_json val = *c.refusal
        ? nlohmann::ordered_json{{"op", c.type}, {"op_status", "error"}, {"next", "config"}, {"error_code", ""},
                                 {"error_text", c.refusal}}
        : nlohmann::ordered_json{{"op", c.type}, {"op_status", "ok"}, {"next", "ok"}, {"error_code", ""},
                                 {"error_text", ""}};
    // ReplyTo stores each message before it looks at it and returns at the match, so the last
    // entry of `seen_` is the raw form of this reply.
    EXPECT_NE(seen_.back().payload.find("\"val\":" + val.dump()), std::string::npos) << seen_.back().payload;
    EXPECT_EQ(log->Count(spdlog::level::info, c.line), 1);

    EXPECT_EQ(lifecycle_.AppState(), c.app);
    EXPECT_EQ(lifecycle_.ConfigState(), c.config);
    EXPECT_EQ(Stored().Activated, c.activatedAfter);
    EXPECT_EQ(OnDisk()["activated"], c.activatedAfter);
    EXPECT_EQ(router().Engine().Session().Running(), c.flexStateAfter);
    // A std::string makes the comparisons below go by content; two `const char*` would be compared
    // by address.
    const std::string type = c.type;
    // Leaves out the rows refused for the meter, the devices or a running session. The activation
    // without credentials stays in, although it is refused, and expects an empty id.
    if ((type == "cmd.quelvar.activate" || type == "cmd.quelvar.deactivate") && c.setup.meter &&
        !c.setup.devices.empty() && !c.setup.flexState) {
      // Both reload the credentials from the file.
      EXPECT_EQ(router().Engine().GetWeltoDeviceID(), c.setup.registered ? "hh-1" : "");
    }
    if (c.switched) {
      // Waits for the total so far plus this case's own commands, since the switches may arrive
      // after the reply.
      ASSERT_TRUE(devices().WaitForCommands(commands + c.switched, 30s));
      const auto got = devices().Commands();
      const bool on = std::string(c.type) == "cmd.quelvar.reconnect";
      // Reads from the old total onwards. A stray command from an earlier row would take one of
      // these places and fail the comparison.
      for (int i = 0; i < c.switched; ++i) {
        const auto& cmd = got.at(commands + i);
        // The list is flex_2, then flex_3, so i = 0 expects the address 2_0 and the name "Water
        // heater", and i = 1 expects 3_0 and "Dishwasher".
        const int id = i == 0 ? 2 : 3;  // list order
        EXPECT_EQ(cmd.topic, fmt::format("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:{}_0", id));
        EXPECT_EQ(cmd.envelope["type"], "cmd.binary.set");
        EXPECT_EQ(cmd.envelope["val"], on);
        EXPECT_EQ(log->Count(spdlog::level::info, fmt::format("{} : ({}) : {} ", on ? "Turning ON" : "Turning OFF", id,
                                                              id == 2 ? "Water heater" : "Dishwasher")),
                  1);
      }
      // Moves the index past this case's commands. Rows that switch nothing leave it alone.
      commands += c.switched;
    }
  }
  syncRouter();
  // The device stand-in answers each switch with a report: wait for those, then nothing else came.
  EXPECT_EQ(devices().Commands().size(), commands);
}

// The configuration sent to the backend on request: a status map, the error's text on failure.
TEST_F(AppTest, ConfigurationsToTheBackendAnswerWithAStatus) {
  // An answer with a key would store credentials between the rows, and the full synchronisation
  // sends nothing only as long as they are missing.
  backend().SetAnswer(BackendAnswer::Silent());
  WriteConfig({{"flex_devices", {"flex_2"}}, {"lat", "north"}, {"lon", "10.7"}});
  start();
  LogCapture log;
  // The rows build on one configuration. The first fails on "north" from the file and the second
  // repairs the latitude. The third has no credentials, so it reports "ok" and sends nothing. The
  // fourth adds them but empties the longitude, and the fifth restores it and sends.
  struct Case {
    const char* command;
    std::function<void(model::ConfigValues&)> set;
    const char* status;
    const char* error;
    const char* reply;
    const char* sent;  // the command the backend gets, "" for none
  } cases[] = {
      {"cmd.quelvar.report_configs_to_backend", [](auto&) {}, "error", "parsing \"north\": invalid syntax",
       "evt.quelvar.config_report_status", ""},
      {"cmd.quelvar.report_configs_to_backend", [](auto& v) { v.Latitude = "59.9"; }, "ok", "",
       "evt.quelvar.config_report_status", "cmd.dudevazar.register_device"},
      {"cmd.quelvar.config_full_sync", [](auto&) {}, "ok", "", "evt.quelvar.config_full_sync", ""},
      {"cmd.quelvar.config_full_sync",
       [](auto& v) {
         v.WeltoDeviceID = "hh-1";
         v.Signature = "key-1";
         v.Longitude = "";
       },
       "error", "parsing \"\": invalid syntax", "evt.quelvar.config_full_sync", ""},
      {"cmd.quelvar.config_full_sync", [](auto& v) { v.Longitude = "10.7"; }, "ok", "", "evt.quelvar.config_full_sync",
       "cmd.dudevazar.config_full_sync"},
  };
  std::vector<std::string> sent;
  int failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.status);
    configs_->Update(c.set);
    const nlohmann::json reply = Ask(c.command);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["type"], c.reply);
    EXPECT_EQ(reply["val_t"], "str_map");
    EXPECT_EQ(reply["src"], "quelvar-app");
    // The doubled braces are how fmt writes single ones. Dumping the error as JSON adds its quotes
    // and escapes those inside it, so the reply holds parsing \"north\" with backslashes. "error"
    // stands before "status" in the expected bytes.
    EXPECT_NE(seen_.back().payload.find(fmt::format(R"("val":{{"error":{},"status":"{}"}})",
                                                    nlohmann::json(c.error).dump(), c.status)),
              std::string::npos)
        << seen_.back().payload;
    if (*c.error) {
      ++failures;
      // The capture spans the whole table, and a count of 1 still works because the two failing
      // rows have different error texts.
      EXPECT_EQ(log->Count(spdlog::level::err, std::string("Failed to send configurations with error : ") + c.error), 1);
    }
    if (*c.sent) sent.push_back(c.sent);
  }
  // One line for each of the five rows, including the full synchronisation that sends nothing.
  EXPECT_EQ(log->Count(spdlog::level::info, "Sending configurations to backend"), 5);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Configurations were sent to backend"), 5);  // failures too
  EXPECT_EQ(failures, 2);
  // Two commands are expected: the registration from the second row and the full synchronisation
  // from the last.
  ASSERT_TRUE(backend().WaitForCommands(sent.size(), 30s));
  syncRouter();
  const auto got = backend().Commands();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].envelope["type"], sent[i]);
}

// Two checks work together: the exact list of members fails as soon as one is added, and the
// searches for the stored credentials cover the whole payload, not just the members listed.
TEST_F(AppTest, DiagnosticReportHoldsTheEngineDataOnly) {
  WriteConfig({{"flex_devices", {"flex_2"}}, {"welto_device_id", "hh-diag"}, {"signature", "key-diag-Q7"}});
  start();
  SetErrorMessage("last problem");
  LogCapture log;
  const nlohmann::json reply = Ask("cmd.quelvar.get_diagnostic_report");
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["type"], "evt.quelvar.diagnostic_report");
  EXPECT_EQ(reply["val_t"], "object");
  EXPECT_EQ(reply["src"], "quelvar-app");
  // Parsed again from the raw payload into an ordered object, because `reply` is a plain json
  // whose members are sorted by name, and the order is part of the check.
  const auto val = nlohmann::ordered_json::parse(seen_.back().payload)["val"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : val.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"MainHanMeter", "PossibleHanMeters", "Flexdevices", "FlexState",
                                            "LastPowerOffSignal", "ErrorMessage"}));
  EXPECT_EQ(val["MainHanMeter"]["device_id"], 1);
  EXPECT_EQ(val["ErrorMessage"], "last problem");
  EXPECT_EQ(seen_.back().payload.find("key-diag-Q7"), std::string::npos);
  EXPECT_EQ(seen_.back().payload.find("hh-diag"), std::string::npos);
  EXPECT_EQ(log->Count(spdlog::level::info, "Diagnosis report requested"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Diagnosis report is sent"), 1);
}

// The backend's answer: credentials on success with a key (saved at once), the error text on a
// refusal, and nothing changed by an answer that cannot be read.
TEST_F(AppTest, RegistrationAnswerSetsTheCredentialsOrTheError) {
  // The old credentials make it possible to tell "left alone" from "cleared": an answer that
  // wrongly wiped them would give empty texts instead of these.
  WriteConfig({{"flex_devices", {"flex_2"}}, {"welto_device_id", "hh-old"}, {"signature", "key-old"}});
  start();
  LogCapture log;
  // Attached before the first answer is published, so the searches at the end cover the whole
  // exchange.
  auto jsonLines = JsonLines(log);
  auto sync = [&] { syncRouter(); };
  struct Creds {
    std::string id, key;
    bool operator==(const Creds&) const = default;
  };
  // The engine and the file hold separate copies of the credentials. Reading each one directly
  // shows when only one of them was updated.
  auto engineCreds = [&] { return Creds{router().Engine().GetWeltoDeviceID(), router().Engine().GetSignature()}; };
  auto diskCreds = [&] {
    auto f = OnDisk();
    return Creds{f["welto_device_id"].get<std::string>(), f["signature"].get<std::string>()};
  };

  // Answers that cannot be read change nothing.
  SetErrorMessage("before");
  // Two of these carry a key in a form that must be refused: one has "success" as a text, the
  // other, with "key-Cut-5", has no "hubDeviceId". The second key is looked for in the log at the
  // end.
  const std::string bad[] = {
      R"("text")", "[]", "{}", R"({"success":"true","hubDeviceId":"x","sasKey":"y"})",
      R"({"success":true,"sasKey":"key-Cut-5"})", R"({"success":true,"hubDeviceId":7,"sasKey":"k"})",
  };
  for (const auto& val : bad) {
    backend().PublishRaw(standin::kBackendEventTopic,
                         standin::EnvelopeWithRawVal("evt.dudevazar.device_registration_report", "welto-dudevazar", val,
                                                     "", "", "welto-dudevazar"));
  }
  // The seventh answer differs in its declared type: "string" instead of an object.
  backend().PublishRaw(standin::kBackendEventTopic,
                       standin::RawEnvelope("evt.dudevazar.device_registration_report", "welto-dudevazar", "string",
                                            R"("not an object")", "null", "", "", ""));
  // Stands between publishing and checking, here and below, because the checks hold only once the
  // router has dealt with the messages.
  sync();
  // Six answers from the array and the one after it. Only the common start of the message is
  // given, since the rest differs with the reason.
  EXPECT_EQ(log.Count("error Parse error . Error:registration answer: "), 7);
  EXPECT_EQ(log->Count(spdlog::level::info, "Report from CloudDudeVazar"), 7);
  EXPECT_EQ(engineCreds(), (Creds{"hh-old", "key-old"}));
  EXPECT_EQ(diskCreds(), (Creds{"hh-old", "key-old"}));
  EXPECT_EQ(ErrorMessage(), "before");

  // Success without a key: the error is cleared, the credentials stay.
  backend().PublishReport({{"deviceName", "d"}, {"hubDeviceId", "hh-x"}, {"sasKey", ""}, {"success", true}, {"errorMessage", ""}});
  sync();
  // The text "before" was still there after the unreadable answers, so it is this success that
  // cleared it.
  EXPECT_EQ(ErrorMessage(), "");
  EXPECT_EQ(engineCreds(), (Creds{"hh-old", "key-old"}));
  EXPECT_EQ(Stored().WeltoDeviceID, "hh-old");

  // A refusal: its text exactly, in the engine and in the line's field.
  backend().PublishReport({{"success", false}, {"errorMessage", "100%d wrong"}});
  sync();
  // "%d" in the text shows that it is passed on as data; used as a format string it would come out
  // changed.
  EXPECT_EQ(ErrorMessage(), "100%d wrong");
  EXPECT_EQ(log->Count(spdlog::level::info, "Failure status from CloudDudeVazar"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Response is NOT successful"), 1);
  EXPECT_EQ(engineCreds(), (Creds{"hh-old", "key-old"}));

  // Success with a key: memory, engine and file at once.
  backend().PublishReport({{"deviceName", "d"}, {"hubDeviceId", "hh-new"}, {"sasKey", "key-new"}, {"success", true}});
  sync();
  // The capture covers the whole test, so this counts the success without a key as well as this
  // one.
  EXPECT_EQ(log->Count(spdlog::level::info, "Success status from CloudDudeVazar"), 2);
  EXPECT_EQ(ErrorMessage(), "");
  EXPECT_EQ(engineCreds(), (Creds{"hh-new", "key-new"}));
  EXPECT_EQ(Stored().Signature, "key-new");
  EXPECT_EQ(diskCreds(), (Creds{"hh-new", "key-new"}));

  // A restart reads them back.
  router_.reset();
  // The old router is gone by now, so the engine asked below belongs to a new one and cannot still
  // have the credentials in memory from the answer.
  WriteConfig(OnDisk());
  EXPECT_EQ(router().Engine().GetWeltoDeviceID(), "hh-new");
  EXPECT_EQ(router().Engine().GetSignature(), "key-new");

  EXPECT_NE(jsonLines->str().find(R"("error":"100%d wrong")"), std::string::npos) << jsonLines->str();
  // Covers a key that was accepted, one from a refused answer and one that was replaced. The JSON
  // lines include the attached fields, so a key placed in a field would be found too.
  for (const char* secret : {"key-new", "key-Cut-5", "key-old"}) EXPECT_EQ(jsonLines->str().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace quelvar::router
