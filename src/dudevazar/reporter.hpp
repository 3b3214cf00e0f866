// The report engine: builds the sensor messages for the flexibility company and sends them through the
// company client. One is made by the engine and reached with `DudeVazar::Reporter()`.
//
//   engine->Reporter().reportSwitchState(anyEnabledDeviceOn ? 0 : 1);
//
// It keeps no state of its own between reports: the device ID comes from the shared settings at each
// report, the time from the engine's clock.
//
// Thread-safety: every operation may be called from any thread, also concurrently.
#pragma once

#include <memory>

#include <vrelkit/error.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/welto.hpp"
#include "tsdb/client.hpp"
#include "utils/clock.hpp"

namespace quelvar::dudevazar {

class reporter {
 public:
  // `welto` may be null: every send then fails with "no flexibility-service client".
  reporter(std::shared_ptr<config> cfg, std::shared_ptr<tsdb::Client> influx, std::shared_ptr<weltoClient> welto,
           const utils::Clock& clock = utils::SystemClock());
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;

  // Sends the household's switch state (1: no enabled flexible device is on, 0: one is), stamped with
  // the moment of sending in local time. Logs the outcome and returns the send's error.
  vrelkit::Error reportSwitchState(double state);

 private:
  vrelkit::Error send(const WeltoSensorMessage& msg);

  std::shared_ptr<config> cfg;
  std::shared_ptr<tsdb::Client> influx;
  std::shared_ptr<weltoClient> welto;
  const utils::Clock& clock;
};

}  // namespace quelvar::dudevazar
