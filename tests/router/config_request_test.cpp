// The configuration request of the app screen: checks with their texts, the save, the registration,
// the wait for the backend's answer, the decision with its states, and the reply.
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "app_fixture.hpp"
#include "fixtures/eventually.hpp"

namespace quelvar::router {
namespace {

using namespace testing;
using standin::BackendAnswer;

// Drives configuration requests through the running app and checks what each one leaves behind:
// the reply, the stored values, the lifecycle states, the engine's credentials and the log. The
// fixture shortens the pause between the checks of the wait and hooks into them, so that a test
// can step in at a chosen check, for example to publish the backend's report. A test normally
// writes the stored configuration and sets the backend's answer, starts the app, then sends a
// request and waits for its reply. The hook and the check count are shared with the task that runs
// the request, so the hook is set while no request is running.
class ConfigRequestTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Subscribed before the test body starts the app, so state events wait in the channel until
    // LastFailureParams drains them.
    states_ = lifecycle_.Subscribe("test", 1000);
    // Short pauses; the checks are counted.
    tuneOptions_ = [this](RouterOptions& o) {
      // Copied when tuneOptions_ runs, so a test that wants another pause must set interval_
      // before start().
      o.configCheckInterval = interval_;
      o.onConfigCheck = [this](int n) {
        // Stores the number of the check instead of adding one. Numbers begin again with each
        // request, which is why consecutive cases of FailureNamesWhatIsMissing can each expect 15.
        // It is stored before the hook runs, since the hook may block.
        checks_ = n;
        if (onCheck_) onCheck_(n);
      };
      // Throws the error std::thread itself raises when no thread can be created. The counter goes
      // down by one per throw, so a value of 1 fails one start and lets the next through.
      o.onConfigTaskStart = [this] {
        if (failTaskStarts_ > 0) {
          --failTaskStarts_;
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
      };
    };
  }

  // The request that changes nothing of what is stored.
  nlohmann::json Unchanged() {
    const model::ConfigValues s = Stored();
    nlohmann::json r = {{"meter_id", s.MeterID}, {"lat", s.Latitude}, {"lon", s.Longitude},
                        {"installer_id", s.InstallerID}, {"provider_id", s.ProviderID}};
    // The two lists are optional. An unset one is left out instead of being sent as an empty
    // array, because an empty flex_devices is a statement of its own: no device chosen.
    if (s.FlexDevices) r["flex_devices"] = *s.FlexDevices;
    if (s.AvailableTimes) r["available_times"] = *s.AvailableTimes;
    return r;
  }
  // Blocks until the reply comes. Without a reply the result is not an object, so callers assert
  // is_object() before they read fields.
  nlohmann::json Configure(const nlohmann::json& object) { return ReplyTo(SendConfig(object)); }
  // The parameters of the last "NOT_CONFIGURED" state event so far.
  model::EventParams LastFailureParams() {
    model::EventParams params;
    // Empties the channel, so a second call sees only events that came after the first. Later
    // failures overwrite earlier ones, and the result is empty when there was none or when the
    // last one had no parameters.
    while (auto e = states_->TryReceive()) {
      if (e->Type == "STATE" && e->State == "NOT_CONFIGURED") params = e->Params.value_or(model::EventParams{});
    }
    return params;
  }

  std::chrono::milliseconds interval_{20};
  // Atomic because the request's task writes it while the test thread reads it.
  std::atomic<int> checks_{0};
  std::function<void(int)> onCheck_;
  std::atomic<int> failTaskStarts_{0};
  model::SystemEventChannel states_;
};

// Both credentials are present, so a request can succeed on them without an answer from the
// backend. There is no provider_id.
const nlohmann::json kStored = {{"flex_devices", {"flex_2"}},  {"meter_id", "707057500000000001"},
                                {"lat", "59.9"},                {"lon", "10.7"},
                                {"installer_id", "inst-1"},     {"welto_device_id", "hh-1"},
                                {"signature", "key-1"},         {"activated", true}};

TEST_F(ConfigRequestTest, ChecksEachValueWithItsText) {
  // With no answer coming, valid rows succeed on the stored credentials, so the outcome of a row
  // depends on its value alone.
  backend().SetAnswer(BackendAnswer::Silent());
  WriteConfig(kStored);
  start();
  LogCapture log;
  auto jsonLines = JsonLines(log);
  // The meter rows separate two rules: 17 and 19 digits give the length text, while 18 characters
  // with a letter or a space give the digits text. The second row also has 18 digits and differs
  // from the first in the tenth digit only, yet it gets the length text.
  struct Case {
    const char* key;
    const char* value;
    const char* error;   // "" when the request succeeds
    // Not simply the opposite of error: an empty meter_id is accepted, with error "", but the
    // stored one stays.
    bool stored;         // the value is stored (else the stored one stays)
  } cases[] = {
      {"meter_id", "707057500012345678", "", true},
      {"meter_id", "707057500112345678", "Meter ID must 18 digits number", false},
      {"meter_id", "70705750001234567A", "Meter ID must be full digits", false},
      {"meter_id", "70705750001234567", "Meter ID must 18 digits number", false},
      {"meter_id", "7070575000123456789", "Meter ID must 18 digits number", false},
      {"meter_id", "7070575000 1234567", "Meter ID must be full digits", false},
      {"meter_id", "", "", false},
      {"lat", "59.91", "", true},
      {"lat", "north", "Latitude isn't in correct format", false},
      {"lat", "1e400", "Latitude isn't in correct format", false},
      {"lat", "NaN", "Latitude isn't in correct format", false},
      {"lon", "east", "Longitude isn't in correct format", false},
      {"lon", "-10.75", "", true},
      {"installer_id", "", "Installer ID cannot be empty", false},
      {"installer_id", "inst-2", "", true},
      {"provider_id", "prov-9", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Read again for each row, as is Unchanged(), because accepted rows change the store. After
    // the first row, for example, the following requests carry 707057500012345678.
    const nlohmann::json before = OnDisk();
    nlohmann::json request = Unchanged();
    request[c.key] = c.value;
    const nlohmann::json reply = Configure(request);
    ASSERT_TRUE(reply.is_object()) << "no reply";
    EXPECT_EQ(reply["type"], "evt.app.config_report");
    EXPECT_EQ(reply["src"], "quelvar-app");
    EXPECT_EQ(reply["val"]["op_status"], *c.error ? "error" : "ok");
    EXPECT_EQ(ErrorMessage(), c.error);
    EXPECT_EQ(OnDisk()[c.key], c.stored ? nlohmann::json(c.value) : before[c.key]);
    if (*c.error) {
      EXPECT_EQ(LastFailureParams(), (model::EventParams{{"last_error_text", c.error}}));
      EXPECT_EQ(reply["val"]["app_state"]["app"], "NOT_CONFIGURED");
      EXPECT_EQ(reply["val"]["app_state"]["config"], "NOT_CONFIGURED");
      EXPECT_EQ(router().Engine().GetSignature(), "");  // the engine's credentials are cleared
    } else {
      EXPECT_EQ(reply["val"]["app_state"]["app"], "RUNNING");
      // For a row that follows a refused one this also shows that the engine gets the stored
      // credentials back after they were cleared.
      EXPECT_EQ(router().Engine().GetSignature(), "key-1");
    }
  }
  // The last of several problems is the one that stays.
  nlohmann::json request = Unchanged();
  // Two problems in one request: the latitude is reported first, then the installer ID, whose text
  // replaces it.
  request["lat"] = "north";
  request["installer_id"] = "";
  ASSERT_TRUE(Configure(request).is_object());
  EXPECT_EQ(ErrorMessage(), "Installer ID cannot be empty");

  // Three rows give this text: the one with another tenth digit, the one with 17 digits and the
  // one with 19.
  EXPECT_EQ(log->Count(spdlog::level::err, "Meter ID must 18 digits number"), 3);
  EXPECT_EQ(log->Count(spdlog::level::err, "Meter ID must be full digits"), 2);
  // Later requests send the accepted values again through Unchanged(), yet each of these lines
  // appears once: a value equal to the stored one is not logged as entered.
  EXPECT_EQ(log->Count(spdlog::level::debug, "Entered Meter ID: 707057500012345678"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Entered Latitude: 59.91"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Entered Longitude: -10.75"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Entered Installer ID: inst-2"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Entered Provider ID: prov-9"), 1);
  // One from the table and one from the request with two problems. The latitude count below adds
  // up the same way: three rows and that request.
  EXPECT_EQ(log->Count(spdlog::level::err, "Installer ID cannot be empty"), 2);
  EXPECT_EQ(log->Count(spdlog::level::warn, "Latitude isn't in correct format"), 4);
  // The router is destroyed before the captured text is read, so that it no longer logs while the
  // text is searched.
  router_.reset();
  EXPECT_NE(jsonLines->str().find(R"("error":"parsing \"north\": invalid syntax","level":"warning",)"
                                  R"("msg":"Latitude isn't in correct format")"),
            std::string::npos)
      << jsonLines->str();
}

// The one test that waits the real 3 seconds: an unchanged request with the credentials stored sends
// nothing to the backend, checks once, and succeeds.
TEST_F(ConfigRequestTest, UnchangedRequestWithCredentialsSucceedsAfterOneCheck) {
  // Must come before start(), see tuneOptions_.
  interval_ = std::chrono::seconds(3);
  WriteConfig(kStored);
  start();
  // Emptied so that the two credential checks below prove that the request itself brought them
  // back from the store.
  router().Engine().SetCredentials("", "");
  const nlohmann::json reply = Configure(Unchanged());
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(checks_, 1);
  // Compares the raw text because the order of the fields matters here, and a parsed
  // nlohmann::json sorts its keys.
  EXPECT_NE(seen_.back().payload.find(
                R"("val_t":"object","val":{"op_status":"ok","app_state":{"app":"RUNNING","connection":"CONNECTED",)"
                R"("config":"CONFIGURED","auth":"NA","last_error_text":"","last_error_code":""}})"),
            std::string::npos)
      << seen_.back().payload;
  EXPECT_EQ(router().Engine().GetWeltoDeviceID(), "hh-1");
  EXPECT_EQ(router().Engine().GetSignature(), "key-1");
  // Lets the router catch up first, so that a command sent late would still be counted.
  syncRouter();
  EXPECT_EQ(backend().Commands().size(), 0u);
}

// A first registration whose answer comes between the second and the third check succeeds at the
// third; the credentials are on disk as soon as the answer is in.
TEST_F(ConfigRequestTest, FirstRegistrationSucceedsAtTheCheckAfterTheAnswer) {
  backend().SetAnswer(BackendAnswer::Silent());
  // No credentials and no meter, so the request has to register and wait.
  WriteConfig({{"flex_devices", {"flex_2"}}});
  start();
  nlohmann::json onDisk;
  // The hook runs before the check looks at the result, so a report published at n = 3 is found by
  // the third check itself.
  onCheck_ = [&](int n) {
    if (n != 3) return;
    backend().PublishReport({{"deviceName", "site-42"}, {"hubDeviceId", "hh-7"}, {"sasKey", "key-7"}, {"success", true},
                             {"errorMessage", ""}});
    // The report must be processed before the hook returns, otherwise the third check could still
    // miss it and the count would be 4.
    syncRouter();
    // Read while the request is still waiting. This shows that handling the answer writes the
    // credentials, not the end of the request.
    onDisk = OnDisk();
  };
  const nlohmann::json reply = Configure({{"meter_id", "707057500000000009"}, {"lat", "59.9"}, {"lon", "10.7"},
                                          {"installer_id", "inst-1"}, {"flex_devices", {"flex_2", "flex_4"}},
                                          {"available_times", {"7", "8"}}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(reply["val"]["op_status"], "ok");
  EXPECT_EQ(lifecycle_.AppState(), "RUNNING");
  EXPECT_EQ(lifecycle_.ConfigState(), "CONFIGURED");
  EXPECT_EQ(lifecycle_.ConnectionState(), "CONNECTED");
  EXPECT_EQ(onDisk["welto_device_id"], "hh-7");
  EXPECT_EQ(onDisk["signature"], "key-7");
  EXPECT_EQ(onDisk["flex_devices"], nlohmann::json({"flex_2", "flex_4"}));
  EXPECT_EQ(router().Engine().GetSignature(), "key-7");
  EXPECT_TRUE(device(4).Enabled);
  // sys_days{} is midnight UTC on 1 January 1970, so the times are 07:00, inside the requested
  // hours 7 and 8, and 09:00, outside them.
  EXPECT_TRUE(router().Engine().IsAvailable(std::chrono::sys_days{} + std::chrono::hours(7), timeutil::Zone::Utc()));
  EXPECT_FALSE(router().Engine().IsAvailable(std::chrono::sys_days{} + std::chrono::hours(9), timeutil::Zone::Utc()));
  const auto sent = backend().Commands();
  // One registration, although the request went through three checks.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope["type"], "cmd.dudevazar.register_device");
  EXPECT_EQ(sent[0].envelope["val"]["meterPointId"], "707057500000000009");
}

// How the request ends when the credentials are not all there: the reason, the states, the reply.
TEST_F(ConfigRequestTest, FailureNamesWhatIsMissing) {
  backend().SetAnswer(BackendAnswer::Silent());
  start();
  // Kept so that the cases after the one without a main meter can put it back.
  const auto meter = router().Engine().WithDeviceData([](const dudevazar::DeviceData& d) { return d.MainHanMeter; });
  struct Case {
    const char* name;
    nlohmann::json stored;
    nlohmann::json devices;
    bool meter;
    const char* reason;
    // A refusal known at once ends at the first check; otherwise the wait gives up after 15. With
    // the real pause of 3 seconds that would be 45 seconds, with 20 ms it is about 0.3.
    int checks;
  } cases[] = {
      {"no device chosen", {{"welto_device_id", "hh-1"}, {"signature", "key-1"}}, nlohmann::json::array(), true,
       "You must select at least one device or deactivate.", 1},
      {"a device ID without key, no main meter", {{"welto_device_id", "hh-1"}}, {"flex_2"}, false,
       "Han Meter NOT found.", 15},
      {"a device ID without key", {{"welto_device_id", "hh-1"}}, {"flex_2"}, true, "", 15},
      {"no answer", nlohmann::json::object(), {"flex_2"}, true, "Backend is not responding", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both credentials are set in every case, with "" for a missing one, so nothing carries over
    // from the case before. The installer ID equals the one in the request and is therefore no
    // change.
    configs_->Update([&](model::ConfigValues& v) {
      v.WeltoDeviceID = c.stored.value("welto_device_id", "");
      v.Signature = c.stored.value("signature", "");
      v.InstallerID = "inst-1";
    });
    router().Engine().WithDeviceData([&](dudevazar::DeviceData& d) { d.MainHanMeter = c.meter ? meter : nullptr; });
    // Values that are not empty, so that the empty ones expected below show that the failure
    // cleared them.
    router().Engine().SetCredentials("a", "b");
    nlohmann::json request = {{"installer_id", "inst-1"}, {"flex_devices", c.devices}};
    const nlohmann::json reply = Configure(request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(checks_, c.checks);
    EXPECT_EQ(reply["val"]["op_status"], "error");
    EXPECT_EQ(ErrorMessage(), c.reason);
    // The parameter is present even when the reason is empty, as in the third case.
    EXPECT_EQ(LastFailureParams(), (model::EventParams{{"last_error_text", c.reason}}));
    EXPECT_EQ(lifecycle_.AppState(), "NOT_CONFIGURED");
    EXPECT_EQ(lifecycle_.ConfigState(), "NOT_CONFIGURED");
    EXPECT_EQ(router().Engine().GetWeltoDeviceID(), "");
    EXPECT_EQ(router().Engine().GetSignature(), "");
  }
}

// A refusal ends the wait at the next check, with the backend's text as the reason.
TEST_F(ConfigRequestTest, RefusalEndsTheWaitWithTheBackendsText) {
  backend().SetAnswer(BackendAnswer::Refuse("Meter point unknown at provider"));
  WriteConfig({{"flex_devices", {"flex_2"}}});
  start();
  const nlohmann::json reply =
      Configure({{"meter_id", "707057500000000009"}, {"lat", "59.9"}, {"lon", "10.7"}, {"installer_id", "inst-1"},
                 {"flex_devices", {"flex_2"}}});
  ASSERT_TRUE(reply.is_object());
  // No exact number, because the answer travels through the broker and may arrive between any two
  // checks.
  EXPECT_LT(checks_, 15);
  EXPECT_EQ(reply["val"]["op_status"], "error");
  EXPECT_EQ(ErrorMessage(), "Meter point unknown at provider");
  EXPECT_EQ(LastFailureParams(), (model::EventParams{{"last_error_text", "Meter point unknown at provider"}}));
  EXPECT_EQ(Stored().WeltoDeviceID, "");
}

// The request's own refusal decides, even when the backend's answer, which clears the shared error
// text, comes before the check; and a registered installation whose registration was sent waits for
// the backend's answer to it rather than ending on the credentials it already had.
TEST_F(ConfigRequestTest, TheRequestsOwnRefusalsAndTheBackendsAnswerDecide) {
  backend().SetAnswer(BackendAnswer::Key("hh-7", "key-7"));
  WriteConfig({{"flex_devices", {"flex_2"}}, {"installer_id", "inst-1"}, {"lat", "59.9"}, {"lon", "10.7"}});
  start();
  onCheck_ = [&](int n) {
    if (n == 1) {
      // Holds the first check until the backend's key is stored. By then the answer has cleared
      // the shared error text, so the refusal below must come from what the request itself
      // remembers.
      EXPECT_TRUE(quelvar::testing::Eventually([&] { return Stored().Signature == "key-7"; }));
    }
  };
  nlohmann::json reply = Configure({{"meter_id", "707057500000000009"}, {"installer_id", ""}, {"flex_devices", {"flex_2"}}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["val"]["op_status"], "error");
  EXPECT_EQ(ErrorMessage(), "Installer ID cannot be empty");
  EXPECT_EQ(lifecycle_.ConfigState(), "NOT_CONFIGURED");

  // From here on hh-7 and key-7 are stored, and the new meter_id makes the request register again.
  backend().SetAnswer(BackendAnswer::Silent());
  onCheck_ = [&](int n) {
    if (n != 2) return;
    backend().PublishReport({{"deviceName", "site-42"}, {"hubDeviceId", "hh-7"}, {"sasKey", ""}, {"success", false},
                             {"errorMessage", "Meter point unknown at provider"}});
    syncRouter();
  };
  reply = Configure({{"meter_id", "707057500000000008"}, {"installer_id", "inst-1"}, {"flex_devices", {"flex_2"}}});
  ASSERT_TRUE(reply.is_object());
  // A count of 1 would mean that the request ended on the credentials it already had, before the
  // backend refused.
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(reply["val"]["op_status"], "error");
  EXPECT_EQ(ErrorMessage(), "Meter point unknown at provider");
}

// A request whose thread cannot be started is logged and does not leave the next ones dropped.
TEST_F(ConfigRequestTest, ARequestThatCannotStartDoesNotBlockTheNext) {
  WriteConfig(kStored);
  start();
  LogCapture log;
  failTaskStarts_ = 1;
  (void)SendConfig(Unchanged());
  // Waits for the failure before sending again, so that the next request meets the state the
  // failed start left behind.
  ASSERT_TRUE(log.WaitFor("Configuration task could not start"));
  EXPECT_TRUE(Configure(Unchanged()).is_object());
  EXPECT_EQ(log->Count(spdlog::level::info, "Configuration request is dropped.Another configuration is in progress"), 0);
}

// One request at a time: another one meanwhile is dropped without a reply, and the next after the
// first has ended is taken.
TEST_F(ConfigRequestTest, ASecondRequestWhileOneRunsIsDropped) {
  WriteConfig(kStored);
  start();
  LogCapture log;
  vrelkit::Channel<int> entered(10);
  vrelkit::Channel<bool> release(10);
  // Parks the first request inside its check until the test releases it. The limit of 60 seconds
  // keeps a failed assertion from hanging the task for good.
  onCheck_ = [&](int n) {
    (void)entered.Send(n);
    (void)release.ReceiveFor(60s);
  };
  const std::string first = SendConfig(Unchanged());
  // Only now is the first request known to be running; sent earlier, the second one would prove
  // nothing.
  ASSERT_TRUE(entered.ReceiveFor(30s));
  const std::string second = SendConfig(Unchanged());
  syncRouter();
  EXPECT_EQ(log->Count(spdlog::level::info, "Configuration request is dropped.Another configuration is in progress"), 1);
  // Both requests are logged as new, so the drop is decided after this line is written.
  EXPECT_EQ(log->Count(spdlog::level::debug, "New configurations request"), 2);
  (void)release.Send(true);
  ASSERT_TRUE(ReplyTo(first).is_object());
  // Cleared after the first reply, or the next request would wait in the hook for a release that
  // never comes.
  onCheck_ = nullptr;
  ASSERT_TRUE(Configure(Unchanged()).is_object());
  // A reply to the dropped request would carry its uid, so that uid must be in none of the
  // messages seen.
  for (const auto& m : seen_) EXPECT_EQ(m.payload.find(second), std::string::npos) << "the dropped request was answered";
}

// Values that do not decode: the error line, no reply, nothing stored or changed; the next request is
// taken as usual.
TEST_F(ConfigRequestTest, UndecodableRequestsChangeNothing) {
  WriteConfig(kStored);
  start();
  LogCapture log;
  lifecycle_.SetAppState("RUNNING");
  // Kept as text and compared as text, so that even a rewrite with the same values in another
  // layout would show.
  const std::string file = quelvar::testing::ReadFile(dir_.Path() / "data/config.json");
  // Most rows carry a valid new meter_id next to the fault, or inside the wrong kind of value. If
  // decoding stored the good fields before it met the bad one, the stored meter would end in 2
  // instead of 1.
  struct Case {
    const char* valType;
    const char* val;
  } cases[] = {
      {"string", R"("{\"meter_id\":\"707057500000000002\"}")"},
      {"object", R"("{\"meter_id\":\"707057500000000002\"}")"},
      {"str_map", R"({"meter_id":"707057500000000002"})"},
      {"object", "null"},
      {"object", R"(["meter_id"])"},
      {"object", R"({"meter_id":707057500000000002})"},
      {"object", R"({"meter_id":"707057500000000002","lat":59.9})"},
      {"object", R"({"meter_id":"707057500000000002","flex_devices":"flex_2"})"},
      {"object", R"({"meter_id":"707057500000000002","flex_devices":[2]})"},
      {"object", R"({"meter_id":"707057500000000002","available_times":[7,8]})"},
      {"object", R"({"meter_id":"707057500000000002","n_days":"5"})"},
  };
  std::vector<std::string> uids;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    uids.push_back(Send("cmd.config.extended_set", c.valType, c.val));
    // The expected count grows with the rows, from 1 to 11, so a row that logs nothing fails under
    // its own trace.
    ASSERT_TRUE(log.WaitFor("error Can't parse configuration object", ++n, 30s));
  }
  syncRouter();
  EXPECT_EQ(quelvar::testing::ReadFile(dir_.Path() / "data/config.json"), file);
  EXPECT_EQ(Stored().MeterID, "707057500000000001");
  EXPECT_EQ(lifecycle_.AppState(), "RUNNING");
  // Still the initial value: no undecodable request got as far as a check.
  EXPECT_EQ(checks_, 0);
  ASSERT_TRUE(Configure(Unchanged()).is_object());
  for (const auto& m : seen_) {
    for (const auto& uid : uids) EXPECT_EQ(m.payload.find(uid), std::string::npos) << "an undecodable request was answered";
  }
}

// The broker password and the shared key appear in no log line (fields included) and no reply.
TEST_F(ConfigRequestTest, CredentialsShowNowhere) {
  // Distinctive strings, so that a match in the log or in a reply cannot be a coincidence.
  const std::string password = "pw-Zebra-4411", key = "key-Quokka-9931", newKey = "key-Newt-2207";
  nlohmann::json stored = kStored;
  stored["mqtt_server_password"] = password;
  stored["signature"] = key;
  WriteConfig(stored);
  backend().SetAnswer(BackendAnswer::Key("hh-1", newKey));
  start();
  LogCapture log;
  auto jsonLines = JsonLines(log);
  nlohmann::json request = Unchanged();
  request["lat"] = "59.95";  // a change: the backend is told and answers with a new key
  ASSERT_TRUE(Configure(request).is_object());
  // The new key must have arrived and been handled before the store is compared and the later
  // commands run.
  ASSERT_TRUE(backend().WaitForAnswers(1, 30s));
  syncRouter();
  EXPECT_EQ(Stored().Signature, newKey);
  request["lat"] = "north";
  ASSERT_TRUE(Configure(request).is_object());
  for (const char* command : {"cmd.quelvar.config_full_sync", "cmd.quelvar.report_configs_to_backend",
                              "cmd.quelvar.get_diagnostic_report", "cmd.quelvar.activate", "cmd.quelvar.deactivate"}) {
    ASSERT_TRUE(Ask(command).is_object()) << command;
  }
  backend().PublishReport({{"success", false}, {"errorMessage", "no"}});
  syncRouter();
  // Two, because the refused request with the latitude "north" logs its parameters as well.
  EXPECT_EQ(log.Count("debug App reconfigured . New parameters : {"), 2);
  // Not even the name of the password field may appear, with or without its value.
  EXPECT_EQ(log.Count("\"mqtt_server_password\""), 0);
  router_.reset();
  const std::string text = jsonLines->str();
  // Makes sure that the capture holds text; on an empty one the searches for secrets below would
  // pass without testing anything.
  EXPECT_NE(text.find("App reconfigured"), std::string::npos);
  std::string replies;
  for (const auto& m : seen_) replies += m.payload + "\n";
  EXPECT_EQ(seen_.size(), 8u);  // seven replies and the manifest republished after the success
  for (const std::string& secret : {password, key, newKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log";
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret << " in a reply";
  }
  // The key does reach the backend, in the full synchronisation.
  bool synced = false;
  for (const auto& c : backend().Commands()) synced |= c.payload.find(newKey) != std::string::npos;
  EXPECT_TRUE(synced);
}

}  // namespace
}  // namespace quelvar::router
