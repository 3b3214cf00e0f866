// The report requester: asks meters for fresh readings when the history database has none recent
// enough, so that the reports have something to send.
//
// One pass (`CheckDevices`, run by the device-check worker) looks, for each flexible device and then for
// the main meter, at the newest power reading and, from minute 55 of the hour on, the newest energy
// reading of the last 75 minutes. A meter whose newest reading is older than 5 minutes gets a
// "cmd.meter.get_report" command on its service's command topic, asking for "W" or "kWh"; a power
// sensor (whose readings are in a series of their own) gets "cmd.sensor.get_report" for "W". Devices
// not chosen for flexibility are skipped; energy is looked at only for devices metered by "meter_elec".
//
//   auto requester = dudevazar::NewReportRequester(transport, repository::NewMeasurement(influx), settings);
//   requester->CheckDevices(meter.get(), devices);   // copies taken under the device-data lock
//
// The records it is given must not change during the pass: hand it copies. Errors are logged with
// the lines "[state requester] ..." at debug level and "error checking ..." at error level.
//
// Thread-safety: its fields are set at construction and never change; passes may run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <vrelkit/error.hpp>
#include <vrelkit/mqtt_transport.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/devices.hpp"
#include "repository/measurement.hpp"
#include "timeutil/clock.hpp"

namespace quelvar::dudevazar {

using FlexDeviceList = std::vector<std::shared_ptr<FlexDevice>>;

class ReportRequester {
 public:
  virtual ~ReportRequester() = default;
  // One pass over the devices, then the main meter; `meter` may be null (no main meter known).
  virtual void CheckDevices(const HanMeter* meter, const FlexDeviceList& devices) = 0;
  // Asks the meter on `topic` (an event topic) for an energy report, in "kWh".
  virtual vrelkit::Error Energy(const std::string& topic, const std::string& service) = 0;
  // Asks the meter or power sensor on `topic` (an event topic) for a power report, in "W".
  virtual vrelkit::Error Power(const std::string& topic, const std::string& service) = 0;
};

// The test of power readings: they are looked at in every pass.
bool noopCheck();

// The minute of the hour of `t` on the hub's local clock.
int minuteOfHour(std::chrono::system_clock::time_point t);

class reportRequester final : public ReportRequester {
 public:
  reportRequester(std::shared_ptr<vrelkit::MqttTransport> mqtt, std::shared_ptr<repository::Measurement> measurement,
                  std::chrono::minutes reportingThreshold, std::chrono::minutes interval,
                  int checkEnergyStartingMinute, const timeutil::Clock& clock = timeutil::SystemClock());

  void CheckDevices(const HanMeter* meter, const FlexDeviceList& devices) override;
  vrelkit::Error Energy(const std::string& topic, const std::string& service) override;
  vrelkit::Error Power(const std::string& topic, const std::string& service) override;

  using Check = std::function<bool()>;
  using Last = vrelkit::Result<repository::TimePoint> (repository::Measurement::*)(int64_t, repository::TimePoint);
  using Ask = vrelkit::Error (reportRequester::*)(const std::string&, const std::string&);

  // Looks at one meter's newest reading of one kind and asks for a report when it is not fresh.
  // `sensor` null stands for a main meter that is not known: nothing is done or logged.
  vrelkit::Error checkReadings(const Sensor* sensor, const Check& check, Last last, Ask ask);
  vrelkit::Error request(const std::string& topic, const std::string& unit, const std::string& service);
  // How far back the newest reading is looked for: now minus the reporting threshold.
  repository::TimePoint afterThreshold() const;
  // Younger than the check interval. The zero time never is.
  bool fresh(repository::TimePoint t) const;
  // From the energy starting minute of each hour on (hh:55:00 to hh:59:59 by default).
  bool shouldEnergyBeChecked() const;

 private:
  const std::shared_ptr<vrelkit::MqttTransport> mqtt;
  const std::shared_ptr<repository::Measurement> measurement;
  const std::chrono::minutes reportingThreshold;
  const std::chrono::minutes interval;
  const int checkEnergyStartingMinute;
  const timeutil::Clock& clock;
};

// The requester with the settings' threshold, check interval and energy starting minute.
std::shared_ptr<ReportRequester> NewReportRequester(std::shared_ptr<vrelkit::MqttTransport> mqtt,
                                                    std::shared_ptr<repository::Measurement> measurement,
                                                    const config& settings,
                                                    const timeutil::Clock& clock = timeutil::SystemClock());

}  // namespace quelvar::dudevazar
