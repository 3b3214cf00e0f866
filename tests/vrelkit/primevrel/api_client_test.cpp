// ApiClient against the real broker and the core stand-in: requests, the cache and the notify router.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/mosquitto.hpp"
#include "sentrel_standin.hpp"
#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/primevrel/api_client.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit::primevrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vrelkit::testing::LogCapture;

std::vector<std::int64_t> deviceIds(const std::vector<Device>& devices) {
  std::vector<std::int64_t> ids;
  for (const auto& d : devices) ids.push_back(d.ID);
  return ids;
}

class ApiClientTest : public quelvar::testing::MosquittoTest {
 protected:
  void SetUp() override {
    core_ = std::make_unique<standin::SentrelStandin>(Broker().Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"),
                                                      "sentrel-" + NewUUID().substr(0, 8));
    ASSERT_EQ(core_->Start(), "");
    transport_ = NewMqttTransport(Broker().Uri(), "quelvar-" + NewUUID().substr(0, 8), "", "", true, 1, 1);
    ASSERT_FALSE(transport_->Start());
    clientID_ = NewUUID().substr(0, 8);
  }
  void TearDown() override {
    api_.reset();
    transport_.reset();
    core_.reset();
  }

  ApiClient& api(bool load = false, const std::vector<ApiClientOption>& options = {}) {
    if (!api_) api_ = NewApiClient(clientID_, transport_, load, options);
    return *api_;
  }
  standin::SentrelStandin& core() { return *core_; }

  // Publishes "set" markers (a device "set" changes nothing) until one reaches `ch`: the router is then
  // subscribed and registered. Then drains everything up to a last marker, so that the queue is empty.
  void syncRouter(NotifyCh& ch) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::string marker = publishMarker();
      while (auto n = ch.ReceiveFor(300ms)) {
        if (n->Id == marker) {
          seen = true;
          break;
        }
      }
    }
    ASSERT_TRUE(seen) << "the notify router never delivered";
    drain(ch);
  }
  // Publishes one more marker and receives until it comes: everything published before it was routed.
  // Returns what came before it, markers left out.
  std::vector<Notify> drain(NotifyCh& ch) {
    std::string marker = publishMarker();
    std::vector<Notify> got;
    while (auto n = ch.ReceiveFor(30s)) {
      if (n->Id == marker) return got;
      if (!isMarker(*n)) got.push_back(*n);
    }
    ADD_FAILURE() << "marker never arrived";
    return got;
  }
  std::string publishMarker() {
    std::string marker = "marker-" + NewUUID();
    core().PublishNotify("set", "device", nullptr, marker);
    return marker;
  }
  static bool isMarker(const Notify& n) {
    return n.Id.is_string() && n.Id.get<std::string>().rfind("marker-", 0) == 0;
  }

  std::unique_ptr<standin::SentrelStandin> core_;
  std::shared_ptr<MqttTransport> transport_;
  std::string clientID_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(ApiClientTest, GetDevicesSendsTheExactRequestAndReturnsTheAnswer) {
  Result<std::vector<Device>> devices = api().GetDevices(false);
  ASSERT_FALSE(devices.err) << devices.err.Text();
  EXPECT_EQ(deviceIds(devices.value), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(devices.value[1].Service.at("out_bin_switch").Addr, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0");

  auto requests = core().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].topic, "pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1");
  const std::string& p = requests[0].payload;
  std::string respTo = "pt:j1/mt:rsp/rt:app/rn:" + clientID_ + "/ad:1";
  std::string head = R"({"type":"cmd.pd7.request","serv":"sentrel","val_t":"object",)"
                     R"("val":{"cmd":"get","component":null,"param":{"components":["device"]}},)"
                     R"("tags":null,"props":null,"ver":"1","corid":"","resp_to":")" +
                     respTo + R"(","src":")" + clientID_ + R"(","ctime":")";
  EXPECT_EQ(p.substr(0, head.size()), head);
  std::string uid = requests[0].envelope.at("uid");
  EXPECT_EQ(uid.size(), 36u);
  std::string tail = R"(","uid":")" + uid + R"("})";
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
}

TEST_F(ApiClientTest, TheAnswerIsRecognisedByItsCorrelationId) {
  core().SetSilent(true);
  Result<std::vector<Device>> devices;
  std::jthread requester([&] { devices = api().GetDevices(false); });
  ASSERT_TRUE(core().WaitForRequests(1, 30s));
  json request = core().Requests()[0].envelope;
  std::string respTo = request.at("resp_to");
  nlohmann::ordered_json decoyVal = {{"cmd", "get"}, {"param", {{"device", {{{"id", 99}}}}}}, {"success", true}};
  nlohmann::ordered_json realVal = {{"cmd", "get"}, {"param", {{"device", {{{"id", 5}}, {{"id", 6}}}}}}, {"success", true}};
  // Same type and topic, other corid: ignored. Then the answer to this request.
  core().PublishRaw(respTo, standin::Envelope("evt.pd7.response", "sentrel", decoyVal, NewUUID()));
  core().PublishRaw(respTo, standin::Envelope("evt.pd7.response", "sentrel", realVal, request.at("uid")));
  requester.join();
  ASSERT_FALSE(devices.err) << devices.err.Text();
  EXPECT_EQ(deviceIds(devices.value), (std::vector<std::int64_t>{5, 6}));
}

TEST_F(ApiClientTest, BadAnswers) {
  struct Case {
    const char* name;
    std::string answerType;
    std::optional<std::string> val;
    std::string wantErr;
    std::size_t wantDevices;
  } cases[] = {
      {"device member missing", "evt.pd7.response", R"({"cmd":"get","param":{"thing":[]},"success":true})", "", 0},
      {"one device id as text", "evt.pd7.response",
       R"({"cmd":"get","param":{"device":[{"id":1},{"id":"2"}]},"success":true})", "", 0},
      {"answer of another type", "evt.pd7.notify", R"({"cmd":"get","param":{"device":[{"id":1}]}})",
       "wrong vrel msg type", 0},
      {"good answer for contrast", "evt.pd7.response", R"({"param":{"device":[{"id":1}]}})", "", 1},
  };
  for (const auto& c : cases) {
    core().SetAnswerType(c.answerType);
    core().SetRawAnswerVal(c.val);
    Result<std::vector<Device>> devices = api().GetDevices(false);
    EXPECT_EQ(devices.err.Text(), c.wantErr) << c.name;
    EXPECT_EQ(devices.value.size(), c.wantDevices) << c.name;
  }
  core().SetAnswerType("evt.pd7.response");
  core().SetRawAnswerVal(R"({"param":[1]})");  // not decodable as a response value: the reader's error
  Result<std::vector<Device>> devices = api().GetDevices(false);
  EXPECT_TRUE(devices.err);
  EXPECT_NE(devices.err.Text(), "request timed out");
}

TEST_F(ApiClientTest, NoAnswerTimesOut) {
  core().SetSilent(true);
  Result<std::vector<Device>> devices = api().GetDevices(false);  // the real 5 s time-out
  EXPECT_EQ(devices.err.Text(), "request timed out");
  EXPECT_TRUE(devices.value.empty());
}

TEST_F(ApiClientTest, GetSiteAsksForTheSiteComponents) {
  Result<std::shared_ptr<const Site>> site = api().GetSite(false);
  ASSERT_FALSE(site.err) << site.err.Text();
  EXPECT_EQ(site.value->Devices.size(), 11u);
  EXPECT_EQ(site.value->Things.size(), 2u);
  EXPECT_EQ(site.value->Rooms.size(), 4u);
  EXPECT_EQ(site.value->Areas.size(), 1u);
  EXPECT_TRUE(site.value->Shortcuts.empty());
  EXPECT_TRUE(api().IsCacheEmpty());  // the cache is disabled until a reload succeeds

  api().SetSentrelAppsSyncEnabled(true);
  site = api().GetSite(false);
  ASSERT_FALSE(site.err) << site.err.Text();
  EXPECT_EQ(site.value->Shortcuts.size(), 1u);
  EXPECT_TRUE(site.value->House.has_value());
  EXPECT_EQ(site.value->Services.FireAlarm.at("enabled"), true);

  auto requests = core().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].envelope["val"]["param"]["components"], json({"thing", "device", "room", "area"}));
  EXPECT_EQ(requests[1].envelope["val"]["param"]["components"],
            json({"thing", "device", "room", "area", "shortcut", "house", "mode", "service"}));
}

TEST_F(ApiClientTest, ResponseTopicOfACloudService) {
  EXPECT_EQ(api(false, {WithCloudService("svc-7")}).responseAddress().Serialize(),
            "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:svc-7");
  api_.reset();
  EXPECT_EQ(api().responseAddress().Serialize(), "pt:j1/mt:rsp/rt:app/rn:" + clientID_ + "/ad:1");
}

TEST_F(ApiClientTest, ReloadAgainstASilentCoreRetriesWithGrowingPausesThenDisablesTheCache) {
  LogCapture log;
  core().SetSilent(true);
  std::vector<std::chrono::milliseconds> pauses;
  api().SetRequestTimeout(300ms);
  api().SetPauseFunc([&](std::chrono::milliseconds d) { pauses.push_back(d); });

  Error err = api().ReloadSiteToCache(3);
  EXPECT_EQ(err.Text(), "request timed out");
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s, 10s, 15s}));
  EXPECT_EQ(core().Requests().size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(log.Count("debug <PV-API> Reloading site into the cache.Attempt " + std::to_string(n)), 1);
  }
  EXPECT_EQ(log.Count("error <PV-API> site sync error :request timed out"), 3);
  EXPECT_EQ(log.Count("error <PV-API>: request timed out"), 1);
  EXPECT_EQ(api().GetDevices(true).err.Text(), "cache is empty");  // disabled: no further request
  EXPECT_EQ(core().Requests().size(), 3u);
}

TEST_F(ApiClientTest, CacheReadOnAnEmptyCacheReloadsOnce) {
  LogCapture log;
  core().SetSilent(true);
  std::vector<std::chrono::milliseconds> pauses;
  api().SetRequestTimeout(300ms);
  api().SetPauseFunc([&](std::chrono::milliseconds d) { pauses.push_back(d); });

  EXPECT_EQ(api().GetSite(true).err.Text(), "cache is empty");
  EXPECT_EQ(core().Requests().size(), 1u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5s}));
  EXPECT_EQ(log.Count("debug <PV-API> Empty site cache.Reloading..."), 1);
  EXPECT_EQ(log.Count("error <PV-API> Error reloading cache: request timed out"), 1);

  // Once the core answers, the same read loads the cache and later reads are served from it.
  core().SetSilent(false);
  Result<std::shared_ptr<const Site>> site = api().GetSite(true);
  ASSERT_FALSE(site.err) << site.err.Text();
  EXPECT_EQ(site.value->Devices.size(), 11u);
  EXPECT_EQ(site.value, api().CachedSite());
  EXPECT_EQ(api().GetDevices(true).value.size(), 11u);
  EXPECT_EQ(core().Requests().size(), 2u);
}

TEST_F(ApiClientTest, LoadingAtCreationEnablesTheCache) {
  LogCapture log;
  ASSERT_FALSE(api(true).IsCacheEmpty());
  EXPECT_EQ(log.Count("debug <PV-API> Site info successfully loaded to cache"), 1);
  EXPECT_EQ(api().GetDevices(true).value.size(), 11u);
  EXPECT_EQ(core().Requests().size(), 1u);
  // While enabled, every direct site request replaces the cache.
  core().PublishNotify("delete", "device", nullptr, 11);  // the stand-in's own site changes; no router runs
  ASSERT_FALSE(api().GetSite(false).err);
  EXPECT_EQ(api().CachedSite()->Devices.size(), 10u);
}

TEST_F(ApiClientTest, NotifyRouterKeepsTheCacheAndForwardsToEverySubscriber) {
  LogCapture log;
  ASSERT_FALSE(api().ReloadSiteToCache(1));
  auto ch = std::make_shared<NotifyCh>(100);
  auto full = std::make_shared<NotifyCh>(0);  // never read: every offer fails at once
  auto onlyDeletes = std::make_shared<NotifyCh>(100);
  api().RegisterChannel("main", ch);
  api().RegisterChannel("full", full);
  api().RegisterChannelWithFilter("deletes", onlyDeletes, NotifyFilter{"delete", "device"});
  // What the listener was called with, markers left out; shared, since the client outlives this body.
  struct Heard {
    std::mutex mu;
    std::vector<std::string> notes;
  };
  auto heard = std::make_shared<Heard>();
  api().RegisterListener("listener", [heard](const Notify& n) {
    std::lock_guard lock(heard->mu);
    if (!isMarker(n)) heard->notes.push_back(n.Cmd + " " + n.Component);
  });
  api().StartNotifyRouter();
  api().StartNotifyRouter();  // a second start does nothing
  syncRouter(*ch);

  core().PublishNotify("delete", "device", nullptr, 5);
  json existing = core().Site()["device"][1];
  existing["model"] = "changed";
  core().PublishNotify("add", "device", existing, 2);           // id 2 exists: no change
  core().PublishNotify("edit", "device", {{"id", 42}}, 42);     // unknown id: appended
  core().PublishNotify("delete", "device", nullptr, "3");       // text id: ignored, router goes on
  core().PublishNotify("add", "timer", {{"id", 7}}, 7);         // skipped, but forwarded
  core().PublishNotify("set", "device", nullptr);               // no change, forwarded
  // A response on the event topic is not a notification; a notification on another topic that the
  // transport receives (the client's response topic) is ignored.
  nlohmann::ordered_json val = {{"cmd", "delete"}, {"component", "device"}, {"id", 1}};
  core().PublishRaw(kSentrelEventTopic, standin::Envelope("evt.pd7.response", "sentrel", val, ""));
  core().PublishRaw(api().responseAddress().Serialize(), standin::Envelope("evt.pd7.notify", "sentrel", val, ""));

  std::vector<Notify> got = drain(*ch);
  std::vector<std::string> cmds;
  for (const auto& n : got) cmds.push_back(n.Cmd + " " + n.Component);
  EXPECT_EQ(cmds, (std::vector<std::string>{"delete device", "add device", "edit device", "delete device",
                                            "add timer", "set device"}));
  EXPECT_EQ(got[0].Id, 5.0);
  {
    // Called with every notification, after the queues: those before the last marker are all in.
    std::lock_guard lock(heard->mu);
    EXPECT_EQ(heard->notes, cmds);
  }

  // Device 5 was replaced by the last one (11), then 42 was appended.
  EXPECT_EQ(deviceIds(api().CachedSite()->Devices), (std::vector<std::int64_t>{1, 2, 3, 4, 11, 6, 7, 8, 9, 10, 42}));
  EXPECT_EQ(api().CachedSite()->Devices[1].Model, "zw_plug_16a");
  EXPECT_EQ(log.Count("info device with ID:5 is deleted"), 1);
  EXPECT_EQ(log.Count("debug Component skipped"), 1);
  EXPECT_EQ(log.Count("debug <PV-API> Can't cast to Notify. Err:wrong vrel msg type"), 1);

  auto deletes = onlyDeletes->TryReceive();
  ASSERT_TRUE(deletes.has_value());
  EXPECT_EQ(deletes->Id, 5.0);
  ASSERT_TRUE(onlyDeletes->TryReceive().has_value());  // the text-id delete is forwarded too
  EXPECT_FALSE(onlyDeletes->TryReceive().has_value());

  // The never-read subscriber costs one warning per forwarded notification and blocks nobody; the
  // listener is never refused.
  int forwarded = static_cast<int>(got.size());
  EXPECT_GE(log.Count("warning <PV-API> Send channel full is blocked "), forwarded);
  EXPECT_EQ(log.Count("Send channel main is blocked"), 0);
}

TEST_F(ApiClientTest, NotifyRouterSurvivesACrashInsideARun) {
  LogCapture log;
  api().SetRestartPauseBase(10ms);
  std::atomic<int> crashes{0};
  api().SetNotifyHook([&](const Notify& n) {
    if (n.Cmd == "boom" && crashes++ == 0) throw std::runtime_error("boom");
  });
  auto ch = std::make_shared<NotifyCh>(100);
  api().RegisterChannel("main", ch);
  api().StartNotifyRouter();
  syncRouter(*ch);

  core().PublishNotify("boom", "device", nullptr);
  ASSERT_TRUE(log.WaitFor("<PV-API> notify router CRASHED with error :boom"));
  ASSERT_TRUE(log.WaitFor("info <PV-API> Restarting notify router"));
  // The new run registers a fresh channel and subscribes again; notifications flow once more and
  // still reach the cache.
  syncRouter(*ch);
  core().PublishNotify("add", "device", {{"id", 77}}, 77);
  std::vector<Notify> got = drain(*ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cmd, "add");
  EXPECT_EQ(api().CachedSite()->FindIndex("device", 77), 0);
  EXPECT_EQ(log.Count("<PV-API> notify router CRASHED with error :"), 1);
}

// A fault that recurs at every run must not make the router spin: each restart waits twice as long as
// the one before.
TEST_F(ApiClientTest, NotifyRouterRestartsAfterDoublingPauses) {
  LogCapture log;
  api().SetRestartPauseBase(10ms);
  api().SetNotifyHook([](const Notify& n) {
    if (n.Cmd == "boom") throw std::runtime_error("boom");
  });
  auto ch = std::make_shared<NotifyCh>(100);
  api().RegisterChannel("main", ch);
  api().StartNotifyRouter();
  for (int i = 1; i <= 4; ++i) {
    syncRouter(*ch);
    core().PublishNotify("boom", "device", nullptr);
    ASSERT_TRUE(log.WaitFor("info <PV-API> Restarting notify router", i));
  }
  std::vector<std::string> pauses;
  for (const auto& l : log->Lines()) {
    if (l.text.starts_with("<PV-API> Notify router pauses ")) pauses.push_back(l.text);
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"<PV-API> Notify router pauses 10ms before restarting",
                                              "<PV-API> Notify router pauses 20ms before restarting",
                                              "<PV-API> Notify router pauses 40ms before restarting",
                                              "<PV-API> Notify router pauses 80ms before restarting"}));
  syncRouter(*ch);  // and it still routes
}

TEST(RestartBackoffTest, DoublesUpToSixtyTimesTheBaseAndResetsAfterALongRun) {
  using std::chrono::seconds;
  RestartBackoff b;
  struct Step {
    std::chrono::milliseconds run;
    std::chrono::milliseconds pause;
  } steps[] = {
      {0s, 1s},  {5s, 2s},  {0s, 4s},  {0s, 8s},  {0s, 16s}, {59s, 32s}, {0s, 60s}, {0s, 60s},
      {60s, 1s},  // a run of a minute starts over
      {0s, 2s},  {3600s, 1s},
  };
  for (const auto& s : steps) EXPECT_EQ(b.Next(s.run), s.pause) << "after a run of " << s.run.count() << " ms";

  RestartBackoff shortened(10ms);
  EXPECT_EQ(shortened.Next(0s), 10ms);
  EXPECT_EQ(shortened.Next(599ms), 20ms);
  EXPECT_EQ(shortened.Next(600ms), 10ms);
}

}  // namespace
}  // namespace vrelkit::primevrel
