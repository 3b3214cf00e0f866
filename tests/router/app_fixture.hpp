// The router answering the app screen and the backend: the router fixture plus the backend stand-in
// and a peer that sends commands and reads the replies.
//
//   TEST_F(AppTest, X) {
//     start();
//     nlohmann::json reply = Ask("cmd.quelvar.activate");   // the reply envelope, null when none came
//   }
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "backend_standin.hpp"
#include "logging/log.hpp"
#include "router_fixture.hpp"

namespace quelvar::router::testing {

inline const std::string kRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

class AppTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    backend_ = std::make_unique<standin::BackendStandin>(Broker().Uri(), "backend-" + vrelkit::NewUUID().substr(0, 8));
    ASSERT_EQ(backend_->Start(), "");
    peer_ = std::make_unique<vrelkit::testing::RawPeer>(Broker().Uri());
    peer_->Subscribe(kRespTo);
    peer_->Subscribe(kAppEventTopic);
  }
  void TearDown() override {
    router_.reset();
    backend_.reset();
    peer_.reset();
    RouterTest::TearDown();
  }

  // Publishes a command from the app screen, with "resp_to", and gives its "uid".
  std::string Send(const std::string& type, const std::string& valType = "null", const std::string& rawVal = "null") {
    std::string req = standin::RawEnvelope(type, "quelvar", valType, rawVal, "null", "", kRespTo, "tester");
    devices().PublishRaw(kAppCommandTopic, req);
    return nlohmann::json::parse(req)["uid"].get<std::string>();
  }
  // The reply to the request `uid` on the response topic; null when none came by the deadline. Every
  // message the peer sees is kept in `seen_`.
  nlohmann::json ReplyTo(const std::string& uid, std::chrono::milliseconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto m = peer_->Next(left);
      if (!m) return nullptr;
      seen_.push_back(*m);
      auto env = nlohmann::json::parse(m->payload, nullptr, false);
      if (m->topic == kRespTo && env.is_object() && env.value("corid", "") == uid) return env;
    }
  }
  nlohmann::json Ask(const std::string& type, const std::string& valType = "null", const std::string& rawVal = "null") {
    return ReplyTo(Send(type, valType, rawVal));
  }
  // A configuration request with this object as its value.
  std::string SendConfig(const nlohmann::json& object) { return Send("cmd.config.extended_set", "object", object.dump()); }

  model::ConfigValues Stored() { return configs_->Get(); }
  // The configuration file as it is on disk now.
  nlohmann::json OnDisk() { return nlohmann::json::parse(quelvar::testing::ReadFile(dir_.Path() / "data/config.json")); }
  std::string ErrorMessage() {
    return router().Engine().WithDeviceData([](const dudevazar::DeviceData& d) { return d.ErrorMessage; });
  }
  void SetErrorMessage(const std::string& text) {
    router().Engine().WithDeviceData([&](dudevazar::DeviceData& d) { d.ErrorMessage = text; });
  }

  // Adds a sink of JSON lines, which show the attached fields, to the capture `log`.
  std::shared_ptr<std::ostringstream> JsonLines(quelvar::testing::LogCapture& log) {
    auto lines = std::make_shared<std::ostringstream>();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*lines);
    sink->set_formatter(logging::NewLogFormatter(true));
    log.AddSink(sink);
    streams_.push_back(lines);
    return lines;
  }

  standin::BackendStandin& backend() { return *backend_; }

  std::unique_ptr<standin::BackendStandin> backend_;
  std::unique_ptr<vrelkit::testing::RawPeer> peer_;
  std::vector<vrelkit::testing::RawMessage> seen_;
  // Outlive the test's capture, which writes to them until it is destroyed.
  std::vector<std::shared_ptr<std::ostringstream>> streams_;
};

}  // namespace quelvar::router::testing
