/*
 * Asks over MQTT for new readings when the stored ones are too old. A pass takes each device and
 * then the main meter through checkReadings, which is handed three things per kind of reading: a
 * test of whether to look now, a Measurement lookup and the method that sends the request. Both
 * sending methods end in request, which builds the command and publishes it. Nothing here handles
 * the report that comes back; a later pass notices it only through the lookup.
 */
#include "dudevazar/report_requester.hpp"

#include <utility>

#include <spdlog/spdlog.h>
#include <vrelkit/address.hpp>
#include <vrelkit/message.hpp>

#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {

bool noopCheck() { return true; }

int minuteOfHour(std::chrono::system_clock::time_point t) {
  // Local time matters where the zone's offset is not whole hours: at +05:30, 10:25 UTC is minute
  // 55.
  const auto local = timeutil::Local().ToLocal(t);
  const auto sinceHour = local - date::floor<std::chrono::hours>(local);
  // The cast drops the seconds, so 10:55:59 still gives 55.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(sinceHour).count());
}

// The clock is held by reference and must outlive the requester.
reportRequester::reportRequester(std::shared_ptr<vrelkit::MqttTransport> mqtt,
                                 std::shared_ptr<repository::Measurement> measurement,
                                 std::chrono::minutes reportingThreshold, std::chrono::minutes interval,
                                 int checkEnergyStartingMinute, const timeutil::Clock& clock)
    : mqtt(std::move(mqtt)),
      measurement(std::move(measurement)),
      reportingThreshold(reportingThreshold),
      interval(interval),
      checkEnergyStartingMinute(checkEnergyStartingMinute),
      clock(clock) {}

std::shared_ptr<ReportRequester> NewReportRequester(std::shared_ptr<vrelkit::MqttTransport> mqtt,
                                                    std::shared_ptr<repository::Measurement> measurement,
                                                    const config& settings, const timeutil::Clock& clock) {
  // The settings are read once here; a later change to them does not reach this requester.
  return std::make_shared<reportRequester>(std::move(mqtt), std::move(measurement), settings.GetReportingThreshold(),
                                           settings.GetCheckInterval(), settings.GetCheckEnergyStartingMinute(),
                                           clock);
}

void reportRequester::CheckDevices(const HanMeter* meter, const FlexDeviceList& devices) {
  for (const auto& device : devices) {
    if (!device) continue;
    // A power sensor's readings go to a series of their own.
    const Last lastPower = device->SensorService == "sensor_power" ? &repository::Measurement::LastSensorPowerAfter
                                                                    : &repository::Measurement::LastPowerAfter;
    // A failure is logged and the pass goes on, so one device cannot keep the others from being
    // checked.
    if (auto err = checkReadings(device.get(), noopCheck, lastPower, &reportRequester::Power)) {
      spdlog::error("error checking device ID {} power readings: {}", device->DeviceID, err.Text());
    }
    if (device->SensorService == "meter_elec") {
      // The minute is tested anew for each device, so a long pass may start or stop looking at
      // energy midway.
      if (auto err = checkReadings(device.get(), [this] { return shouldEnergyBeChecked(); },
                                   &repository::Measurement::LastEnergyAfter, &reportRequester::Energy)) {
        spdlog::error("error checking device ID {} energy readings: {}", device->DeviceID, err.Text());
      }
    }
  }
  if (auto err = checkReadings(meter, [this] { return shouldEnergyBeChecked(); },
                               &repository::Measurement::LastEnergyAfter, &reportRequester::Energy)) {
    spdlog::error("error checking energy readings from HAN: {}", err.Text());
  }
  if (auto err = checkReadings(meter, noopCheck, &repository::Measurement::LastPowerAfter, &reportRequester::Power)) {
    spdlog::error("error checking power readings from HAN: {}", err.Text());
  }
}

vrelkit::Error reportRequester::checkReadings(const Sensor* sensor, const Check& check, Last last, Ask ask) {
  if (sensor == nullptr) return {};
  const int64_t id = sensor->SensorID();
  spdlog::debug("[state requester] checking readings for deviceID: {}", id);
  if (!sensor->IsFlexible() || !check()) {
    spdlog::debug("[state requester] skipping for deviceID: {}", id);
    return {};
  }
  auto [t, err] = (measurement.get()->*last)(id, afterThreshold());
  // A failed lookup ends here without a request, since the age of the newest reading is unknown.
  if (err) return err;
  if (fresh(t)) {
    spdlog::debug("[state requester] sensor deviceID: {} nothing to do, fresh results in database", id);
    return {};
  }
  spdlog::debug("[state requester] requesting measurements for deviceID: {}", id);
  return (this->*ask)(sensor->Topic(), sensor->Service());
}

vrelkit::Error reportRequester::Energy(const std::string& topic, const std::string& service) {
  // Called directly, this sends at once; the freshness test is in checkReadings alone.
  return request(topic, "kWh", service);
}

vrelkit::Error reportRequester::Power(const std::string& topic, const std::string& service) {
  return request(topic, "W", service);
}

vrelkit::Error reportRequester::request(const std::string& topic, const std::string& unit,
                                        const std::string& service) {
  // No "src": meters answer any command, and the report goes to their event topic anyway. A power
  // sensor has no meter commands: it is asked with its own.
  const char* type = service == "sensor_power" ? "cmd.sensor.get_report" : "cmd.meter.get_report";
  vrelkit::VrelMessage msg = vrelkit::NewMessage(type, service, "string", unit);
  auto [address, err] = vrelkit::NewAddressFromString(topic);
  // A topic that does not parse is reported to the caller and nothing is published.
  if (err) return err;
  // The sensor's topic is its event topic; the request goes to the same service's command side.
  address.MsgType = "cmd";
  return mqtt->Publish(std::move(address), msg);
}

repository::TimePoint reportRequester::afterThreshold() const { return clock.Now() - reportingThreshold; }

// With a 5-minute interval at 10:57:00, a reading from 10:52:01 is fresh and one from exactly
// 10:52:00 is not. A reading stamped later than now also counts as fresh.
bool reportRequester::fresh(repository::TimePoint t) const {
  return t != repository::kNoReading && t > clock.Now() - interval;
}

// A starting minute of 0 lets every pass look at energy; 60 or more lets none.
bool reportRequester::shouldEnergyBeChecked() const { return minuteOfHour(clock.Now()) >= checkEnergyStartingMinute; }

}  // namespace quelvar::dudevazar
