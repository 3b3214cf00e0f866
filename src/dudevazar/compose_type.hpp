// ComposeType: the device-type key of a hub device, built from its type map, e.g. "meter.main_elec".
//
// It takes the device's type map (a JSON object); a `Device` overload that forwards the record's type
// map comes with the hub-core site records.
//
// Thread-safety: pure function.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quelvar::dudevazar {

// "" without "type"; "type.subtype" when both are there; else "type". Text values are used as they
// are, other values as their JSON text; a null (or absent) subtype counts as no subtype.
std::string ComposeType(const nlohmann::json& typeMap);

}  // namespace quelvar::dudevazar
