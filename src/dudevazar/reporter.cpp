#include "dudevazar/reporter.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dudevazar/fixed_text.hpp"
#include "utils/log.hpp"
#include "utils/zones.hpp"

namespace quelvar::dudevazar {

reporter::reporter(std::shared_ptr<config> settings, std::shared_ptr<tsdb::Client> client,
                   std::shared_ptr<weltoClient> company, const utils::Clock& c)
    : cfg(std::move(settings)), influx(std::move(client)), welto(std::move(company)), clock(c) {}

vrelkit::Error reporter::send(const WeltoSensorMessage& msg) {
  if (!welto) return vrelkit::Error("no flexibility-service client");
  return welto->SendSensorMessage(msg);
}

vrelkit::Error reporter::reportSwitchState(double state) {
  spdlog::debug("Reporting switch state to Welto.");
  WeltoSensorMessage msg;
  msg.Unit = "Sw";
  msg.Type = "SwitchState";
  msg.SensorID = 31;
  msg.DeviceID = cfg->GetWeltoDeviceID();
  msg.Value = state;
  msg.Timestamp = clock.Now();
  msg.TimestampZone = utils::Local();
  if (auto err = send(msg)) {
    utils::LogWith(spdlog::level::err, fmt::format("Failed to report switch state to Welto: {}", fixedText(state, 2)),
                   {{"error", err.Text()}});
    return err;
  }
  spdlog::info("Switch state is reported successfuly: {}", fixedText(state, 2));
  return {};
}

}  // namespace quelvar::dudevazar
