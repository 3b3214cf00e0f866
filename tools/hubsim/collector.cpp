/*
 * Records device traffic from MQTT in InfluxDB. onMessage, on the MQTT library's thread, turns
 * known reports and switch commands into line-protocol text and appends it to pending_ by
 * retention policy; the writer thread takes that text about once a second and posts it through
 * Write. mu_ guards the pending text, the count and the last error, and is not held during a
 * request. SeedHistory skips the queue and writes generated past readings from the caller's
 * thread.
 */
#include "collector.hpp"

#include <curl/curl.h>

#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hubsim {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each point ends in a newline, so the newlines give the number of points.
std::size_t count(const std::string& lines) {
  std::size_t n = 0;
  for (char c : lines) n += c == '\n';
  return n;
}

}  // namespace

Collector::Collector(std::string brokerUri, std::string influxUrl, const std::vector<standin::DeviceService>& services,
                     Printer print, std::string clientId)
    : influxUrl_(std::move(influxUrl)),
      print_(std::move(print)),
      services_(services),
      bus_(std::move(brokerUri), std::move(clientId), {"pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:cmd/rt:dev/#"},
           [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); }) {
  // The map points into services_, whose elements must therefore stay where they are. It is filled
  // before Start connects the bus, so the handler can read it without a lock.
  for (const auto& s : services_) {
    byTopic_[s.eventTopic] = &s;
    byTopic_[s.commandTopic] = &s;
  }
}

Collector::~Collector() { Stop(); }

std::string Collector::Start() {
  if (std::string err = bus_.Start(); !err.empty()) return err;
  writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
  return "";
}

void Collector::Stop() {
  // The bus goes first so that no new lines arrive while the writer finishes. The writer exists
  // only after a successful Start, hence the joinable check.
  bus_.Stop();
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

std::size_t Collector::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void Collector::onMessage(const std::string& topic, const std::string& payload) {
  // The subscriptions cover all devices under "rt:dev"; topics of services not in the list are
  // dropped here.
  auto it = byTopic_.find(topic);
  if (it == byTopic_.end()) return;
  const standin::DeviceService& s = *it->second;
  auto e = nlohmann::json::parse(payload, nullptr, false);
  if (!e.is_object()) return;
  const std::string type = e.value("type", "");
  const nlohmann::json val = e.value("val", nlohmann::json());
  std::string rp, line;
  if (topic == s.eventTopic && s.name == "meter_elec" && type == "evt.meter.report" && val.is_number()) {
    std::string unit;
    if (e.contains("props") && e["props"].is_object()) unit = e["props"].value("unit", "");
    // Watts and kilowatts share a series without conversion: 1.8 kW is written as value=1.8 with
    // unit="kW", so a reader has to look at the unit field.
    const char* series = unit == "kWh" ? "electricity_meter_energy"
                         : (unit == "W" || unit == "kW") ? "electricity_meter_power"
                                                          : nullptr;
    if (!series || !std::isfinite(val.get<double>())) return;
    rp = "gen_raw";
    // A number without an "i" suffix is a float in line protocol, so 1800 and 1800.5 fit the same
    // field. The time is that of receipt, in milliseconds to match precision=ms in Write.
    line = fmt::format("{},dir=import,dev_id={} value={},unit=\"{}\" {}\n", series, s.deviceId, val.dump(), unit,
                       nowMs());
  } else if (topic == s.eventTopic && s.name == "sensor_power" && type == "evt.sensor.report" && val.is_number()) {
    // A power sensor's readings go to a series named after the service and the message type.
    std::string unit = "W";
    if (auto props = e.find("props"); props != e.end() && props->is_object()) {
      if (auto u = props->find("unit"); u != props->end() && u->is_string()) unit = u->get<std::string>();
    }
    if (!std::isfinite(val.get<double>())) return;
    rp = "gen_raw";
    line = fmt::format("sensor_power.evt.sensor.report,dir=import,dev_id={} value={},unit=\"{}\" {}\n", s.deviceId,
                       val.dump(), unit, nowMs());
  } else if (topic == s.commandTopic && s.name == "out_bin_switch" && type == "cmd.binary.set" && val.is_boolean()) {
    rp = "gen_default";
    line = fmt::format("out_bin_switch.cmd.binary.set,dev_id={} value={} {}\n", s.deviceId, val.dump(), nowMs());
  } else {
    return;
  }
  std::lock_guard lock(mu_);
  // Kept apart by retention policy because a write request names just one.
  pending_[rp] += line;
  cv_.notify_all();
}

void Collector::writerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::map<std::string, std::string> batch;
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so new lines do not end the wait; it lasts a second, which
      // groups them into one request per policy. A stop during the wait cuts it short, and the
      // batch is still written.
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return false; });
      batch.swap(pending_);
    }
    for (const auto& [rp, lines] : batch) {
      // Called without the lock: a request may take up to 10 seconds, and Write locks mu_ itself.
      // A batch that fails is not queued again.
      std::string err = Write(rp, lines);
      std::lock_guard lock(mu_);
      // A repeated error is printed once; a success clears lastError_, so the same error shows
      // again after a recovery. print_ runs with mu_ held and must not call Written.
      if (!err.empty() && err != lastError_ && print_) print_("db: write failed: " + err);
      lastError_ = err;
    }
  }
}

std::string Collector::Write(const std::string& retentionPolicy, const std::string& lines) {
  CURL* curl = curl_easy_init();
  if (!curl) return "curl_easy_init failed";
  const std::string url = influxUrl_ + "/write?db=historian&precision=ms&rp=" + retentionPolicy;
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, lines.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(lines.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  // InfluxDB answers an accepted write with 204 and no body; any other status is returned as an
  // error with the start of the reply.
  if (status != 204) return fmt::format("HTTP {} {}", status, reply.substr(0, 200));
  std::lock_guard lock(mu_);
  written_ += count(lines);
  return "";
}

std::string Collector::SeedHistory(const std::map<int64_t, double>& watts, std::chrono::hours span,
                                   std::map<int64_t, double>* counters) {
  const int64_t now = nowMs() / 1000;
  const int64_t start = now - std::chrono::duration_cast<std::chrono::seconds>(span).count();
  constexpr int64_t kStep = 600;
  std::string lines;
  std::map<int64_t, double> kwh;
  // One step is ten minutes, so 24 hours give 144 steps and two lines per device in each.
  for (int64_t t = start; t < now; t += kStep) {
    for (const auto& [id, w] : watts) {
      // A load that varies over the day, so that baselines are not flat.
      const double p = std::round(w * (0.75 + 0.25 * std::sin(static_cast<double>(t % 86400) / 86400 * 2 * std::numbers::pi)));
      // Watts times seconds, divided by the 3.6e6 joules in a kWh. A load of 1500 W runs at 75 %
      // at midnight UTC, so that step adds 1125 * 600 / 3.6e6 = 0.1875 kWh.
      kwh[id] += p * kStep / 3.6e6;
      // t is in seconds; the literal 000 after it makes milliseconds.
      lines += fmt::format("electricity_meter_power,dir=import,dev_id={} value={},unit=\"W\" {}000\n", id, p, t);
      lines += fmt::format("electricity_meter_energy,dir=import,dev_id={} value={:.3f},unit=\"kWh\" {}000\n", id,
                           kwh[id], t);
    }
  }
  // Set before the write, so the caller gets the unrounded totals even when Write returns an
  // error.
  if (counters) *counters = kwh;
  return Write("gen_raw", lines);
}

}  // namespace hubsim
