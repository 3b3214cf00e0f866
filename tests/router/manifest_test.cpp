// Manifest generation over the real broker, with the hub-core stand-in, and the provider registry
// played by the company stand-in over HTTPS with its own CA.
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app_fixture.hpp"
#include "welto_standin.hpp"

namespace quelvar::router {
namespace {

using namespace testing;

// Read once, before any test runs. SetUp copies it into each test's work directory, and tests
// parse it again as the reference for texts that must stay unchanged.
const std::string kShippedTemplate = quelvar::testing::ReadFile(QUELVAR_SOURCE_DIR "/defaults/app-manifest.json");

// Common opening of the English settings hints. Each case appends its own bullet lines, so the
// trailing newline belongs to the expected text.
const std::string kHintStart =
    "Using Quelvar application you can easily make savings on your energy consumption. But first you need to be "
    "sure that you have:\n";

class ManifestTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    registry_ = std::make_unique<standin::WeltoStandin>();
    ASSERT_EQ(registry_->Start(), "");
    dir_.WriteFile("defaults/app-manifest.json", kShippedTemplate);
    // Runs when router() builds a router, after the fixture's defaults are set, so it replaces the
    // closed loopback address and the 2 s hub-core timeout. It stays installed, so a router
    // rebuilt within a test gets the same settings.
    tuneOptions_ = [this](RouterOptions& o) {
      o.registry.url = registry_->Url();
      o.registry.caFile = registry_->CaFile().string();
      // Bounds the stalled-registry case: the download gives up after about 2 s instead of holding
      // up the manifest.
      o.registry.connectTimeout = 2s;
      o.registry.timeout = 2s;
      // SetDevices silences the hub core, so a refresh has to run into this timeout. A short one
      // keeps the tests that loop over many manifests quick.
      o.hubCoreTimeout = 300ms;
    };
  }
  // The base goes first because it destroys the router, which may use the registry until then.
  void TearDown() override {
    AppTest::TearDown();
    registry_.reset();
  }

  // The manifest as JSON; fails the test when there is none.
  nlohmann::json Manifest() {
    auto m = router().GetManifest();
    // The ASSERT macros need a void function, so failures are recorded with EXPECT_FALSE and
    // ADD_FAILURE and the caller gets a JSON null.
    EXPECT_FALSE(m.err) << m.err.Text();
    if (!m.value) {
      ADD_FAILURE() << "no manifest";
      return nullptr;
    }
    // Goes through the serialised text, so the tests compare what a receiver would parse and not
    // the in-memory structure.
    auto bytes = vrelkit::ToJson(*m.value);
    return nlohmann::json::parse(bytes.value);
  }
  // Returns a copy of the first entry with this id. The list must exist and its entries must have
  // an "id", because operator[] on a const object does not add missing keys.
  static nlohmann::json Entry(const nlohmann::json& manifest, const char* list, const std::string& id) {
    for (const auto& e : manifest[list]) {
      if (e["id"] == id) return e;
    }
    // The recorded failure matters: indexing the returned null, as in ["ui"]["select"], yields
    // null again, so a test that expects a null list would otherwise pass when the entry is
    // missing.
    ADD_FAILURE() << "no " << list << " entry " << id;
    return nullptr;
  }

  // With the hub core silent, the refresh fails and the engine keeps exactly these devices.
  void SetDevices(bool meter, bool candidate, std::vector<std::tuple<int, std::string, bool>> devices) {
    // Must come before the data is written, or an answer from the core could replace it with the
    // site's devices. A test that needs start() has to call that first, since start-up waits for
    // the core to give a main meter.
    core().SetSilent(true);
    router().Engine().WithDeviceData([&](dudevazar::DeviceData& d) {
      d.MainHanMeter = meter ? std::make_shared<dudevazar::HanMeter>() : nullptr;
      // Both lists are replaced, not extended, so nothing from an earlier call in the same test
      // remains and push_back has a list to work on.
      d.PossibleHanMeters = dudevazar::HanMeterList{};
      if (candidate) d.PossibleHanMeters->push_back(std::make_shared<dudevazar::HanMeter>());
      d.Flexdevices = dudevazar::FlexDeviceList{};
      for (const auto& [id, alias, issues] : devices) {
        auto f = std::make_shared<dudevazar::FlexDevice>();
        f->DeviceID = id;
        f->Alias = alias;
        // Decides whether the device is offered: with {2, "Heater", false} and {3, "Boiler", true}
        // the manifest lists only flex_2.
        f->HasIssues = issues;
        d.Flexdevices->push_back(f);
      }
    });
  }

  std::unique_ptr<standin::WeltoStandin> registry_;
};

// The expected form of one select option, with the same caption in both languages: item("7", "7:00
// - 8:00") is {"val": "7", "label": {"en": "7:00 - 8:00", "no": "7:00 - 8:00"}}.
nlohmann::json item(const std::string& val, const std::string& caption) {
  return {{"val", val}, {"label", {{"en", caption}, {"no", caption}}}};
}

// The shipped template filled in from the real site: states, configuration without credentials, the
// three lists (devices whose unit could not be settled left out), and every text in both languages.
TEST_F(ManifestTest, ShippedTemplateIsFilledFromTheRunningSystem) {
  // Has to precede the first router() call: WriteConfig makes a new configuration record, and a
  // router is handed the record that exists when it is built.
  WriteConfig({{"flex_devices", {"flex_2"}}, {"meter_id", "707057500000000001"}, {"welto_device_id", "hh-1"},
               {"signature", "sas-secret"}, {"mqtt_server_password", "broker-secret"}, {"activated", false}});
  lifecycle_.SetAppState("RUNNING");
  lifecycle_.SetConfigState("CONFIGURED");
  const nlohmann::json m = Manifest();
  ASSERT_TRUE(m.is_object());

  // Compares the whole object, so an extra member fails too. The connection and auth states were
  // not set here and read "NA".
  EXPECT_EQ(m["app_state"], (nlohmann::json{{"app", "RUNNING"}, {"connection", "NA"}, {"config", "CONFIGURED"},
                                            {"auth", "NA"}, {"last_error_text", ""}, {"last_error_code", ""}}));
  // Credentials keep their key but lose their value, while the device id below passes through
  // unchanged.
  EXPECT_EQ(m["config_state"]["signature"], "");
  EXPECT_EQ(m["config_state"]["mqtt_server_password"], "");
  EXPECT_EQ(m["config_state"]["welto_device_id"], "hh-1");
  // Pins the number of members, so one added to or dropped from the reported configuration fails
  // here even if no other check names it.
  EXPECT_EQ(m["config_state"].size(), 27u);

  // Devices 7 and 11 have no readings: their unit is unknown and they are not offered.
  const nlohmann::json devices = Entry(m, "configs", "flex_devices")["ui"]["select"];
  std::vector<std::string> offered;
  for (const auto& e : devices) offered.push_back(e["val"]);
  // These are the choices, not the selection: the configuration has only flex_2, yet the other
  // usable devices are listed too.
  EXPECT_EQ(offered, (std::vector<std::string>{"flex_2", "flex_3", "flex_4", "flex_5"}));
  EXPECT_EQ(Entry(m, "configs", "flex_devices")["ui"]["select"][0], item("flex_2", "Water heater"));

  const auto hours = Entry(m, "configs", "available_times")["ui"]["select"];
  // An ASSERT, because the checks below index up to 23. Each value is the starting hour, and the
  // last caption wraps from 23:00 to 0:00.
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[0], item("0", "0:00 - 1:00"));
  EXPECT_EQ(hours[7], item("7", "7:00 - 8:00"));
  EXPECT_EQ(hours[23], item("23", "23:00 - 0:00"));
  EXPECT_EQ(Entry(m, "configs", "provider_id")["ui"]["select"],
            (nlohmann::json{item("nordlys", "Nordlys Kraft"), item("fjordstrom", "Fjordstrøm")}));

  // Configured and not activated: only the activation shows.
  EXPECT_FALSE(Entry(m, "ui_blocks", "actions")["hidden"]);
  EXPECT_FALSE(Entry(m, "ui_buttons", "activation")["hidden"]);
  for (const char* id : {"deactivate", "dispatch", "reconnect"}) EXPECT_TRUE(Entry(m, "ui_buttons", id)["hidden"]) << id;
  // A main meter and devices: the settings text is the template's.
  const nlohmann::json shipped = nlohmann::json::parse(kShippedTemplate);
  EXPECT_EQ(Entry(m, "ui_blocks", "settings")["text"], Entry(shipped, "ui_blocks", "settings")["text"]);
}

TEST_F(ManifestTest, HiddenFlagsFollowTheConfigurationAndActivation) {
  struct Case {
    const char* name;
    nlohmann::json config;
    // The last flag covers deactivate, dispatch and reconnect together. The first case has
    // "activated" set but lacks the meter, device id and signature, and still hides everything:
    // activation counts only once the application is configured.
    bool actions, activation, others;  // hidden
  } cases[] = {
      {"not configured", {{"flex_devices", {"flex_2"}}, {"activated", true}}, true, true, true},
      {"configured, not activated",
       {{"flex_devices", {"flex_2"}}, {"meter_id", "m"}, {"welto_device_id", "d"}, {"signature", "s"}, {"activated", false}},
       false, false, true},
      {"configured and activated",
       {{"flex_devices", {"flex_2"}}, {"meter_id", "m"}, {"welto_device_id", "d"}, {"signature", "s"}, {"activated", true}},
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    // Drops the router built with the previous case's configuration record. The engine's devices
    // go with it, so SetDevices has to be called again afterwards.
    router_.reset();
    SetDevices(true, false, {{2, "Heater", false}});
    const nlohmann::json m = Manifest();
    EXPECT_EQ(Entry(m, "ui_blocks", "actions")["hidden"], c.actions);
    EXPECT_EQ(Entry(m, "ui_buttons", "activation")["hidden"], c.activation);
    for (const char* id : {"deactivate", "dispatch", "reconnect"}) EXPECT_EQ(Entry(m, "ui_buttons", id)["hidden"], c.others) << id;
  }
}

// The settings block says what is missing, in English only; the Norwegian text stays the template's.
TEST_F(ManifestTest, SettingsHintSaysWhatIsMissing) {
  const nlohmann::json shipped = nlohmann::json::parse(kShippedTemplate);
  const nlohmann::json templateText = Entry(shipped, "ui_blocks", "settings")["text"];
  struct Case {
    const char* name;
    // Without a main meter, the candidate decides the first bullet: connect a sensor, or set the
    // present one as main_elec. The hint then leaves devices out altogether, as the second case
    // shows: it has none, and no line says so.
    bool meter, candidate;
    std::vector<std::tuple<int, std::string, bool>> devices;
    std::string en;  // "" for the template's
  } cases[] = {
      {"no meter, no candidate", false, false, {{2, "Heater", false}},
       kHintStart + "- HAN sensor connected with the Keldra\n- installed Tallyvard application for energy statistics\n"
                    "- at least few data reported in energy statistics from your HAN sensor"},
      {"no meter, a candidate", false, true, {},
       kHintStart + "- set the HAN sensor as main_elec subtype in HAN sensor settings\n- installed Tallyvard "
                    "application for energy statistics\n- at least few data reported in energy statistics from your "
                    "HAN sensor"},
      {"meter, the only device has issues", true, false, {{2, "Heater", true}},
       kHintStart + "-at least one device that can be controlled is connected to the Keldra and reported data in "
                    "energy statistics"},
      {"meter and a device", true, false, {{2, "Heater", false}, {3, "Boiler", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration stays the same, so one router serves all the cases and only its device
    // data changes.
    SetDevices(c.meter, c.candidate, c.devices);
    const nlohmann::json m = Manifest();
    const nlohmann::json text = Entry(m, "ui_blocks", "settings")["text"];
    EXPECT_EQ(text["en"], c.en.empty() ? templateText["en"] : nlohmann::json(c.en));
    EXPECT_EQ(text["no"], templateText["no"]);
    // The name is compared as a std::string because == on two char pointers would compare
    // addresses. The braces wrap the item in a one-element array; with no usable device the list
    // is null, not an empty array.
    const nlohmann::json expected =
        c.name == std::string("meter and a device") ? nlohmann::json{item("flex_2", "Heater")} : nlohmann::json(nullptr);
    if (c.meter) {
      EXPECT_EQ(Entry(m, "configs", "flex_devices")["ui"]["select"], expected);
    }
  }
}

// What the registry answers decides the provider list; the rest of the manifest is built anyway.
TEST_F(ManifestTest, RegistryFailuresGiveANullProviderList) {
  // Once is enough: the same router serves all the cases, and each Manifest() call asks the
  // registry again.
  SetDevices(true, false, {{2, "Heater", false}});
  // The body decides, not the HTTP status: an array under 503 is used, while the page under 500
  // fails only because it cannot be parsed. The oversized file is 2 * 1,048,576 spaces between
  // brackets, 2,097,154 bytes. It is a valid empty array, so size is the only ground for refusing
  // it.
  struct Case {
    const char* name;
    std::function<void()> set;
    nlohmann::json list;
    spdlog::level::level_enum level;  // of the line; off for none
    const char* line;
  } cases[] = {
      {"an empty array", [&] { registry_->SetRegistry(200, "[]"); }, nlohmann::json::array(), spdlog::level::off, ""},
      {"an error page",
       [&] { registry_->SetRegistry(500, "<html><body>Internal error</body></html>", "text/html"); }, nullptr,
       spdlog::level::warn, "Cannot parse providers"},
      {"the array under an error status",
       [&] { registry_->SetRegistry(503, R"([{"providerId":"p","providerName":"P","x":1}])"); },
       nlohmann::json{item("p", "P")}, spdlog::level::off, ""},
      {"entries of the wrong kind", [&] { registry_->SetRegistry(200, R"([{"providerId":5}])"); }, nullptr,
       spdlog::level::warn, "Cannot parse providers"},
      {"a file over the limit",
       [&] { registry_->SetRegistry(200, "[" + std::string(2u << 20, ' ') + "]"); }, nullptr, spdlog::level::warn,
       "Cannot parse providers"},
      {"a stalled registry", [&] { registry_->Stall(standin::WeltoEndpoint::kRegistry); }, nullptr,
       spdlog::level::err, "Cannot get providers"},
  };
  // The stalled case has to stay last, because the stall remains in force until it is lifted after
  // the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    // A new capture for each case, so the count of 1 below cannot include a line from an earlier
    // one.
    LogCapture log;
    const nlohmann::json m = Manifest();
    EXPECT_EQ(Entry(m, "configs", "provider_id")["ui"]["select"], c.list);
    EXPECT_EQ(Entry(m, "configs", "available_times")["ui"]["select"].size(), 24u);
    if (c.level != spdlog::level::off) {
      EXPECT_EQ(log->Count(c.level, c.line), 1);
    }
  }
  registry_->Stall(standin::WeltoEndpoint::kRegistry, false);
}

// The registry file alone: entries in order, nulls as empty texts, and the reason for what is refused.
TEST(RegistryDecodeTest, ReadsTheProviderArrayAndRefusesEverythingElse) {
  // Unknown members such as "x" are ignored, and an absent member counts like a null one: the
  // third entry has no providerId at all and still gives empty texts.
  auto good = DecodeProviders(R"([{"providerId":"p","providerName":"P","x":1},null,{"providerName":null}])");
  ASSERT_FALSE(good.err) << good.err.Text();
  EXPECT_EQ(good.value, (nlohmann::json{item("p", "P"), item("", ""), item("", "")}));

  // Covers the checks from the outside in: JSON, array, entry, member. Text after a complete
  // value, as in "[] []", is refused, and a single bad entry refuses the whole file even when a
  // good one precedes it.
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {"", "the registry file is not JSON"},
      {"<html><body>Internal error</body></html>", "the registry file is not JSON"},
      {R"([{"providerId":"p"})", "the registry file is not JSON"},
      {"[] []", "the registry file is not JSON"},
      {R"({"providerId":"p"})", "the registry file is not an array"},
      {"null", "the registry file is not an array"},
      {"[1]", "a registry entry is not an object"},
      {R"([{"providerId":"p"},[]])", "a registry entry is not an object"},
      {R"([{"providerId":5}])", "registry member \"providerId\" is not a string"},
      {R"([{"providerName":["P"]}])", "registry member \"providerName\" is not a string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeProviders(c.body).err.Text(), c.error);
  }
}

TEST_F(ManifestTest, TemplateWithoutProviderEntryDownloadsNothing) {
  SetDevices(true, false, {});
  // SetDevices has already built the router, so this works only because the template is read when
  // a manifest is made. The entry has no "ui" member; the hour list must be added all the same.
  dir_.WriteFile("defaults/app-manifest.json", R"({"configs":[{"id":"available_times"}]})");
  const nlohmann::json m = Manifest();
  EXPECT_EQ(m["configs"][0]["ui"]["select"].size(), 24u);
  EXPECT_TRUE(registry_->Requests().empty());
}

TEST_F(ManifestTest, BadTemplateGivesTheLoadError) {
  SetDevices(true, false, {});
  // The empty string stands for a missing file, not an empty one: that round removes the template.
  for (const char* content : {"", "{not json"}) {
    SCOPED_TRACE(content);
    if (*content == '\0') {
      std::filesystem::remove(dir_.Path() / "defaults/app-manifest.json");
    } else {
      dir_.WriteFile("defaults/app-manifest.json", content);
    }
    auto m = router().GetManifest();
    EXPECT_FALSE(m.value);
    ASSERT_TRUE(m.err);
    // Only the start is compared, since the rest of the text depends on the cause.
    EXPECT_TRUE(m.err.Text().starts_with("Failed to load manifest file .Error : ")) << m.err.Text();
  }
}

// The manifest request: correlated and tagged; "manifest_state" or any other text gets the manifest,
// a value that is not text gets no reply and the error line, a template that cannot load a null.
TEST_F(ManifestTest, ManifestRequestAnswersWithTheManifestOrNull) {
  WriteConfig({{"flex_devices", {"flex_2"}}, {"signature", "sas-secret"}, {"mqtt_server_password", "broker-secret"}});
  // Needs the hub core to answer, so it comes before SetDevices, which silences the core.
  start();
  SetDevices(true, false, {{2, "Heater", false}});
  lifecycle_.SetAppState("NOT_CONFIGURED");
  lifecycle_.SetAuthState("NOT_AUTHENTICATED");
  // The value is raw JSON, so the inner quotes are part of it and make it a string.
  for (const char* mode : {R"("manifest_state")", R"("x")"}) {
    SCOPED_TRACE(mode);
    const std::string uid = Send("cmd.app.get_manifest", "string", mode);
    auto reply = ReplyTo(uid);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["type"], "evt.app.manifest_report");
    EXPECT_EQ(reply["val_t"], "object");
    EXPECT_EQ(reply["src"], "quelvar-app");
    EXPECT_EQ(reply["val"]["app_state"]["app"], "NOT_CONFIGURED");
    EXPECT_EQ(reply["val"]["app_state"]["auth"], "NOT_AUTHENTICATED");
    EXPECT_EQ(reply["val"]["config_state"]["signature"], "");
    EXPECT_EQ(reply["val"]["config_state"]["mqtt_server_password"], "");
    EXPECT_EQ(reply["val"]["configs"].size(), 9u);
  }

  {
    LogCapture log;
    const std::string uid = Send("cmd.app.get_manifest", "int", "1");
    // A missing reply cannot be waited for. This second request is handled after the bad one, so
    // once its answer arrives a reply to the first would have been sent already.
    const std::string marker = Send("cmd.app.get_state");
    EXPECT_TRUE(ReplyTo(marker).is_object());
    for (const auto& m : seen_) EXPECT_NE(nlohmann::json::parse(m.payload).value("corid", ""), uid) << m.payload;
    EXPECT_EQ(log->Count(spdlog::level::err, "Incorrect request format "), 1);
  }

  // The running router reads the template for each request, so removing the file now affects the
  // next one.
  std::filesystem::remove(dir_.Path() / "defaults/app-manifest.json");
  LogCapture log;
  auto reply = ReplyTo(Send("cmd.app.get_manifest", "string", R"("manifest_state")"));
  ASSERT_TRUE(reply.is_object());
  // The requester still gets a correlated reply, with null as its value, and is not left waiting.
  EXPECT_EQ(reply["val"], nullptr);
  EXPECT_EQ(log.Count("error Failed to load manifest file .Error : "), 1);
}

TEST_F(ManifestTest, RepublishSendsTheManifestUnasked) {
  SetDevices(true, false, {});
  LogCapture log;
  router().RepublishManifest();
  // Messages on other topics are skipped. Each wait has its own 30 s limit, and running into it
  // ends the test.
  for (;;) {
    auto msg = peer_->Next(30s);
    ASSERT_TRUE(msg) << "nothing published";
    if (msg->topic != kAppEventTopic) continue;
    auto env = nlohmann::json::parse(msg->payload);
    EXPECT_EQ(env["type"], "evt.app.manifest_report");
    EXPECT_EQ(env["serv"], "quelvar");
    EXPECT_EQ(env["val_t"], "object");
    EXPECT_EQ(env["src"], "quelvar-app");
    // No request caused this message, so there is no uid to refer to.
    EXPECT_EQ(env["corid"], "");
    EXPECT_EQ(env["props"], nullptr);
    EXPECT_TRUE(env["val"]["configs"].is_array());
    break;
  }
  EXPECT_EQ(log->Count(spdlog::level::info, "Republishing manifest"), 1);
}

}  // namespace
}  // namespace quelvar::router
