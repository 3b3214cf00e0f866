/*
 * Checks, through a table of JSON inputs, how ComposeType joins a type and its subtype with a dot.
 */
#include "dudevazar/compose_type.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quelvar::dudevazar {
namespace {

TEST(ComposeTypeTest, JoinsTypeAndSubtype) {
  struct Case {
    const char* typeMap;
    const char* want;
  } cases[] = {
      {R"({"type":"sensor_power"})", "sensor_power"},
      {R"({"type":"meter","subtype":"main_elec"})", "meter.main_elec"},
      {R"({"subtype":"main_elec"})", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"type":"meter","subtype":null})", "meter"},
      {R"({"type":7})", "7"},
      {R"({"type":"meter","subtype":2})", "meter.2"},
  };
  // Without a type the result is empty even if a subtype exists; a null subtype adds no dot, and
  // numbers appear as digits.
  for (const auto& c : cases) EXPECT_EQ(ComposeType(nlohmann::json::parse(c.typeMap)), c.want) << c.typeMap;
}

}  // namespace
}  // namespace quelvar::dudevazar
