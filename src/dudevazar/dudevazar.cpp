#include "dudevazar/dudevazar.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/json_fields.hpp>

#include <vrelkit/files.hpp>
#include <vrelkit/float_text.hpp>
#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {

DudeVazar::DudeVazar(std::shared_ptr<config> settings, std::shared_ptr<vrelkit::MqttTransport> transport,
                     std::shared_ptr<tsdb::Client> client, Options options)
    : cfg(std::move(settings)),
      mqt(std::move(transport)),
      influx(std::move(client)),
      clock(options.clock),
      welto(std::move(options.welto)),
      weltoDeletePause(options.weltoDeletePause),
      outbox(options.outbox.path.empty() || !welto ? nullptr
                                                    : std::make_unique<Outbox>(welto, *clock, options.outbox)),
      reports(std::make_unique<reporter>(
          cfg, influx, welto, *clock, options.localZone != nullptr ? *options.localZone : timeutil::Local(),
          [this](const std::function<void()>& fn) { WithDeviceData([&](DeviceData&) { fn(); }); }, outbox.get())),
      measurement(repository::NewMeasurement(influx)),
      requester(NewReportRequester(mqt, measurement, *cfg, *clock)),
      siteIDFile(std::move(options.siteIDFile)),
      sessionLimitOverride(options.sessionLimit),
      workerSchedule(options.workerSchedule),
      workerTasks(std::move(options.workerTasks)) {
  session = std::make_unique<FlexSession>(sessionHooks(), *clock, std::move(options.journalPath), options.restoreStep);
  SetMaxFlexDuration("");
  // Commands a session could not send while the broker was away go out once it is back.
  connectListener = mqt->AddConnectListener([this] { session->ConnectionBack(); });
}

DudeVazar::~DudeVazar() {
  mqt->RemoveConnectListener(connectListener);
  // The workers first (they hand orders to the session), then the session, while what its hooks use
  // is still there.
  {
    std::lock_guard lock(workerLock);
    for (auto& w : workers) w->RequestStop();
    for (auto& w : workers) w->Join();
    workers.clear();
  }
  session.reset();
}

std::string SiteIDFile() {
  const char* path = std::getenv("QUELVAR_SITE_ID_FILE");
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kSiteIDFile);
}

std::shared_ptr<DudeVazar> NewDudeVazar(std::shared_ptr<vrelkit::MqttTransport> mqt, std::string influxDbUrl,
                                        Options options) {
  std::shared_ptr<tsdb::Client> influx = tsdb::NewClient(std::move(influxDbUrl), options.influx);
  std::shared_ptr<config> settings = options.settings ? options.settings : std::make_shared<config>();
  auto engine = std::make_shared<DudeVazar>(std::move(settings), std::move(mqt), std::move(influx), std::move(options));
  if (auto err = engine->setSiteID()) {
    spdlog::error("Couldn't set SiteID");
    spdlog::error(err.Text());
  }
  return engine;
}

vrelkit::Error DudeVazar::setSiteID() {
  auto [bytes, err] = vrelkit::ReadFile(siteIDFile);
  if (err) return err;
  siteID = std::move(bytes);
  return {};
}

std::string DudeVazar::GetSiteID() const { return siteID; }

vrelkit::Error DudeVazar::publish(vrelkit::Address address, const vrelkit::VrelMessage& msg) {
  // PublishToTopic, not Publish: it reports a transport that is not connected, which Publish hides.
  return mqt->PublishToTopic(address.Serialize(), msg);
}

namespace {
std::pair<std::shared_ptr<HanMeter>, FlexDeviceList> reportRecords(const DudeVazar& engine) {
  return engine.WithDeviceData([](const DeviceData& d) {
    return std::pair{d.MainHanMeter, d.Flexdevices.value_or(FlexDeviceList{})};
  });
}
}  // namespace

void DudeVazar::MakeMomentaryReports() {
  const auto [meter, devices] = reportRecords(*this);
  reports->makeMomentaryReports(meter, devices);
}

void DudeVazar::MakeHourlyReports() {
  const auto [meter, devices] = reportRecords(*this);
  reports->makeHourlyReports(meter, devices);
}

void DudeVazar::MakeHourlyReports(std::chrono::system_clock::time_point now) {
  const auto [meter, devices] = reportRecords(*this);
  reports->makeHourlyReports(meter, devices, now);
}

bool DudeVazar::CheckTallyvardAvailability() { return tsdb::CheckTallyvardAvailability(*influx); }

std::string DudeVazar::PrettyPrint() const {
  std::string out = "\nDeviceID:     Alias     : Enabled : Current\n";
  WithDeviceData([&](const DeviceData& data) {
    if (!data.Flexdevices) return;
    for (const auto& d : *data.Flexdevices) {
      out += fmt::format("{}    :    {}    : {} : {}\n", d->DeviceID, d->Alias, d->Enabled, d->CurrentState);
    }
  });
  return out;
}

void WriteJson(vrelkit::JsonWriter& w, const DudeVazar& d) {
  using vrelkit::Field;
  // The session's views first: its lock is never taken under the device-data lock.
  const bool flexState = d.Session().Running();
  // A time value here has no zone of its own; the signal is a moment of the hub's own clock.
  const std::string lastPowerOff =
      timeutil::FormatRfc3339(d.Session().LastPowerOff(), timeutil::Local(), timeutil::Fraction::Nanos);
  // Only while a session runs from memory alone, because its journal could not be written: the
  // household's loads would not come back after a restart.
  const std::string unprotected = d.Session().UnprotectedBecause();
  d.WithDeviceData([&](const DeviceData& data) {
    vrelkit::WriteObject(w, Field("MainHanMeter", data.MainHanMeter),
                         Field("PossibleHanMeters", data.PossibleHanMeters), Field("Flexdevices", data.Flexdevices),
                         Field("FlexState", flexState), Field("LastPowerOffSignal", lastPowerOff),
                         Field("ErrorMessage", data.ErrorMessage),
                         vrelkit::OmitEmpty("SessionNotProtected", unprotected));
  });
}

std::string toNumber(double x) {
  // Whole numbers are those that survive a round trip through a signed 64-bit integer; outside that
  // range (and for NaN) the conversion would be undefined, and such values are not whole in that sense.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= -kTwo63 && x < kTwo63 && static_cast<double>(static_cast<int64_t>(x)) == x) {
    return fmt::format("{:.4f}", x);
  }
  return vrelkit::FormatGeneral(x);
}

}  // namespace quelvar::dudevazar
