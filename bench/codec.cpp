// Envelope decoding and encoding against references measured on the same bytes in the same run:
// a full simdjson DOM parse, an nlohmann::json parse, and an nlohmann::json dump of the same content.
// Prints the ratios at the end (ours / reference; below 1 means we are faster), and beside them the
// floor that the record's own maps and arrays set for any decoder.
//
// Both parsers find the structure of the input with the kernel simdjson picks at run time; the
// on-demand walk that follows is compiled for one kernel, chosen at compile time (on x86-64 without
// -march flags the portable "fallback", on arm64 NEON), and the header of the ratios names both.
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "vrelkit/message.hpp"

namespace {

std::string objectValue() {
  // A device record as the hub core reports it, about 1.5 KB.
  std::string services;
  const char* names[] = {"meter_elec", "sensor_power", "out_bin_switch", "out_lvl_switch", "sensor_temp"};
  for (int i = 0; i < 5; ++i) {
    services += fmt::format(
        R"({}"{}":{{"addr":"/rt:dev/rn:zw/ad:1/sv:{}/ad:{}_0","enabled":true,"intf":["cmd.meter.get_report",)"
        R"("evt.meter.report","cmd.binary.set"],"props":{{"sup_units":["W","kWh","V"],"max":{}.5,"min":0}}}})",
        i ? "," : "", names[i], names[i], 18 + i, 3000 + i);
  }
  return fmt::format(
      R"({{"cmd":"edit","component":"device","id":42,"param":{{"client":{{"name":"Water heater \u00e6"}},)"
      R"("fimp":{{"adapter":"zwave-ad","address":"18","group":"ch_0"}},"functionality":"heating","id":42,)"
      R"("model":"ZMNHYD","modelAlias":"Smart meter","param":{{"batteryLevel":100,"wakeup":3600}},)"
      R"("room":7,"services":{{{}}},"thing":12,"type":{{"type":"boiler","subtype":"main"}}}},)"
      R"("success":true}})",
      services);
}

const std::map<std::string, std::string>& envelopes() {
  static const std::map<std::string, std::string> e = {
      {"meter",
       R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.56,"tags":null,)"
       R"("props":{"unit":"W","prv_data":"1233.12","delta_t":"30"},"ver":"1","corid":"",)"
       R"("ctime":"2021-10-05T14:03:07.25+02:00","uid":"3f2b8c1e-9a4d-4c6e-8b1f-0d2e4a6c8e1f",)"
       R"("topic":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0"})"},
      {"bool",
       R"({"type":"evt.binary.report","serv":"out_bin_switch","val_t":"bool","val":true,"tags":null,)"
       R"("props":null,"ver":"1","corid":"","ctime":"2021-10-05T14:03:07+02:00",)"
       R"("uid":"8d2f6a4e-1b3c-4e5f-9a7b-2c4d6e8f0a1b"})"},
      {"object",
       R"({"type":"evt.pd7.response","serv":"sentrel","val_t":"object","val":)" + objectValue() +
           R"(,"tags":null,"props":null,"ver":"1","corid":"5a7c9e1f-3b5d-4f7a-8c9e-1a3b5c7d9e2f",)"
           R"("ctime":"2021-10-05T14:03:07.001+02:00","uid":"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e",)"
           R"("topic":"pt:j1/mt:rsp/rt:app/rn:quelvar/ad:1"})"},
      {"int_map",
       R"({"type":"evt.meter_ext.report","serv":"meter_elec","val_t":"int_map","val":{"p1":1200,"p2":-35,)"
       R"("p3":410,"e1":123456789,"e2":98765,"i1":5,"i2":7,"i3":2},"tags":null,"props":{"unit":"W"},)"
       R"("ver":"1","corid":"","ctime":"2021-10-05T14:03:07.5+02:00","uid":"6e7f8a9b-0c1d-4e2f-a3b4-c5d6e7f8a9b0"})"},
  };
  return e;
}

const std::string& bytes(const benchmark::State& s) {
  auto it = envelopes().begin();
  std::advance(it, s.range(0));
  return it->second;
}

void setCaseLabel(benchmark::State& s) {
  auto it = envelopes().begin();
  std::advance(it, s.range(0));
  s.SetLabel(it->first);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * it->second.size()));
}

void BM_Decode(benchmark::State& s) {
  auto payload = std::make_shared<const std::string>(bytes(s));
  for (auto _ : s) {
    auto r = vrelkit::NewMessageFromBytes(payload);
    benchmark::DoNotOptimize(r);
  }
  setCaseLabel(s);
}

void BM_DomParse(benchmark::State& s) {
  simdjson::padded_string padded(bytes(s));
  simdjson::dom::parser parser;
  for (auto _ : s) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
  setCaseLabel(s);
}

void BM_NlohmannParse(benchmark::State& s) {
  const std::string& b = bytes(s);
  for (auto _ : s) {
    auto j = nlohmann::json::parse(b);
    benchmark::DoNotOptimize(j);
  }
  setCaseLabel(s);
}

// Encoding a received envelope (an "object" value passes through verbatim).
void BM_Encode(benchmark::State& s) {
  auto m = vrelkit::NewMessageFromBytes(bytes(s)).value.value();
  for (auto _ : s) {
    auto r = m.SerializeToJson();
    benchmark::DoNotOptimize(r);
  }
  setCaseLabel(s);
}

// Encoding an envelope built here whose "object" value is an nlohmann::json (written by our writer).
void BM_EncodeBuiltObject(benchmark::State& s) {
  auto m = vrelkit::NewMessageFromBytes(bytes(s)).value.value();
  nlohmann::json j;
  if (m.ValueType == "object") {
    (void)m.GetObjectValue(j);
    m.Value = j;
    m.ValueObj = {};
  }
  for (auto _ : s) {
    auto r = m.SerializeToJson();
    benchmark::DoNotOptimize(r);
  }
  setCaseLabel(s);
}

void BM_NlohmannDump(benchmark::State& s) {
  const auto j = nlohmann::json::parse(bytes(s));
  for (auto _ : s) {
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  setCaseLabel(s);
}

// What any decoder into this record must spend however it reads the bytes: the record's maps and arrays
// ("val" of a map or array type, "props") are std::map and std::vector values, one allocation per map
// member. Measured as copying and freeing them, which allocates the same nodes without the look-ups.
void BM_MapsAlone(benchmark::State& s) {
  const auto m = vrelkit::NewMessageFromBytes(bytes(s)).value.value();
  const bool container = std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return !std::is_same_v<V, std::string> && !std::is_same_v<V, int64_t> && !std::is_same_v<V, double> &&
               !std::is_same_v<V, bool> && !std::is_same_v<V, std::monostate>;
      },
      m.Value);
  const vrelkit::Value none;
  const vrelkit::Value& value = container ? m.Value : none;
  for (auto _ : s) {
    vrelkit::Value v = value;
    std::optional<vrelkit::Props> p = m.Properties;
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(p);
  }
  setCaseLabel(s);
}

#define CASES DenseRange(0, 3)
BENCHMARK(BM_Decode)->CASES;
BENCHMARK(BM_DomParse)->CASES;
BENCHMARK(BM_NlohmannParse)->CASES;
BENCHMARK(BM_MapsAlone)->CASES;
BENCHMARK(BM_Encode)->CASES;
BENCHMARK(BM_EncodeBuiltObject)->CASES;
BENCHMARK(BM_NlohmannDump)->CASES;

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_repetitions the median replaces the single runs (it is reported after them).
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.iterations == 0) continue;
      const std::string name = r.run_name.function_name;
      const std::string arg = r.report_label;
      times_[name][arg] = r.GetAdjustedCPUTime();  // CPU time: the machines are shared
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    const auto ratio = [&](const char* ours, const char* ref, const std::string& c) -> std::string {
      auto a = times_.find(ours);
      auto b = times_.find(ref);
      if (a == times_.end() || b == times_.end() || !a->second.count(c) || !b->second.count(c)) return "-";
      return fmt::format("{:.2f}", a->second.at(c) / b->second.at(c));
    };
    fmt::print("\nratios of CPU time (ours / reference, same bytes, same run; simdjson kernels: run time {}, on-demand walk {})\n",
               simdjson::get_active_implementation()->name(), simdjson::builtin_implementation()->name());
    fmt::print("{:<9} {:>12} {:>17} {:>13} {:>20} {:>16}\n", "case", "decode/DOM", "decode/nlohmann", "encode/dump",
               "encode(built)/dump", "maps alone/DOM");
    for (const auto& [c, _] : envelopes()) {
      fmt::print("{:<9} {:>12} {:>17} {:>13} {:>20} {:>16}\n", c, ratio("BM_Decode", "BM_DomParse", c),
                 ratio("BM_Decode", "BM_NlohmannParse", c), ratio("BM_Encode", "BM_NlohmannDump", c),
                 ratio("BM_EncodeBuiltObject", "BM_NlohmannDump", c), ratio("BM_MapsAlone", "BM_DomParse", c));
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
