/*
 * Joins the type and subtype texts of a JSON type map with a dot.
 */
#include "dudevazar/compose_type.hpp"

#include <nlohmann/json.hpp>

namespace quelvar::dudevazar {
namespace {

std::string textOf(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

std::string ComposeType(const nlohmann::json& typeMap) {
  if (!typeMap.is_object()) return "";
  auto t = typeMap.find("type");
  if (t == typeMap.end()) return "";
  auto st = typeMap.find("subtype");
  // An empty-string subtype is not null, so "meter" with it gives "meter." with the dot kept.
  if (st != typeMap.end() && !st->is_null()) return textOf(*t) + "." + textOf(*st);
  return textOf(*t);
}

}  // namespace quelvar::dudevazar
