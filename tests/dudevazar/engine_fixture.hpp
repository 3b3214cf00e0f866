// Helpers shared by the engine's tests: an engine on a transport that is never connected (nothing here
// publishes), and the hub device lists of the fixture files.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vrelkit/mqtt_transport.hpp>
#include <vrelkit/primevrel/site.hpp>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar::testing {

// A database address where nothing listens: every query fails at once with a refused connection.
inline constexpr const char* kDeadDatabase = "http://127.0.0.1:1/query";

inline std::shared_ptr<DudeVazar> MakeEngine(const std::string& influxUrl, Options options = {}) {
  if (options.siteIDFile == kSiteIDFile) options.siteIDFile = "/nonexistent/site.data";
  // Sessions end with every device at once unless a test asks for steps.
  if (options.restoreStep == RestoreStepSetting().value) options.restoreStep = {};
  auto transport = std::make_shared<vrelkit::MqttTransport>("tcp://127.0.0.1:1", "engine-test", "", "", true, 1, 1);
  return NewDudeVazar(std::move(transport), influxUrl, std::move(options));
}

// A copy of the engine's device data, taken under its lock. The records are shared with the engine:
// read them only while nothing else runs.
inline DeviceData Data(const DudeVazar& engine) {
  return engine.WithDeviceData([](const DeviceData& d) { return d; });
}

// The devices of a JSON text in the site's form ({"device": [...]}).
inline std::vector<vrelkit::primevrel::Device> DevicesFromJson(const std::string& text) {
  std::vector<vrelkit::primevrel::Device> devices;
  if (auto err = vrelkit::primevrel::Decode(nlohmann::json::parse(text).at("device"), devices)) {
    throw std::runtime_error("fixture does not decode: " + err.Text());
  }
  return devices;
}

inline std::vector<vrelkit::primevrel::Device> DevicesFromFile(const std::string& name) {
  std::ifstream in(std::string(QUELVAR_TEST_DATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return DevicesFromJson(text.str());
}

}  // namespace quelvar::dudevazar::testing
