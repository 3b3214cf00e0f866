#include "dudevazar/welto.hpp"

#include <cmath>

#include <vrelkit/json_fields.hpp>

#include "dudevazar/dudevazar.hpp"
#include "utils/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

// A report value: the number text of toNumber, passed through as a JSON number.
struct NumberText {
  double v;
};

void WriteJson(vrelkit::JsonWriter& w, const NumberText& n) {
  if (!std::isfinite(n.v)) {
    w.Double(n.v);  // records the writer's error: the message cannot be encoded
    return;
  }
  w.Raw(toNumber(n.v));
}

}  // namespace

void WriteJson(vrelkit::JsonWriter& w, const WeltoSensorMessage& m) {
  using vrelkit::Field;
  const NumberText value{m.Value};
  const std::string timestamp = utils::FormatRfc3339(m.Timestamp, m.TimestampZone, utils::Fraction::Nanos);
  vrelkit::WriteObject(w, Field("Unit", m.Unit), Field("Type", m.Type), Field("SensorId", m.SensorID),
                       Field("DeviceId", m.DeviceID), Field("Value", value), Field("TimeStamp", timestamp),
                       Field("ClassName", m.ClassName));
}

}  // namespace quelvar::dudevazar
