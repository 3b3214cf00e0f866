// Site records, response values and the request value: decoding rules and the wire form.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vrelkit/primevrel/response.hpp"
#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel {
namespace {

using nlohmann::json;

// The data directory is a string literal macro joined to the file name at compile time. If the
// file cannot be opened, the text stays empty and json::parse throws, so the test fails here and
// not on a misleading record count.
json loadSiteFile() {
  std::ifstream in(QUELVAR_TEST_DATA "/site.json");
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

// Fills ParamRaw directly, one entry per component, without passing through ResponseFromJson. The
// values are still undecoded JSON, so faulty records can be planted for the getters to meet.
Response responseWith(json param) {
  Response r;
  for (auto& [k, v] : param.items()) r.ParamRaw[k] = v;
  return r;
}

TEST(Records, RealisticSiteDecodesCompletely) {
  Site site = SiteFromResponse(responseWith(loadSiteFile()));
  // Must be an ASSERT, because the lines below index into Devices up to position 6 and a shorter
  // list would be read out of bounds.
  ASSERT_EQ(site.Devices.size(), 11u);
  EXPECT_EQ(site.Things.size(), 2u);
  EXPECT_EQ(site.Rooms.size(), 4u);
  EXPECT_EQ(site.Areas.size(), 1u);
  EXPECT_EQ(site.Shortcuts.size(), 1u);
  EXPECT_EQ(site.Modes.size(), 2u);
  EXPECT_EQ(site.Timers.size(), 1u);
  EXPECT_EQ(site.Services.FireAlarm.at("enabled"), true);

  const Device& han = site.Devices[0];
  EXPECT_EQ(han.ID, 1);
  EXPECT_EQ(han.Type.at("type"), "meter");
  EXPECT_EQ(han.Type.at("subtype"), "main_elec");
  EXPECT_EQ(han.Service.at("meter_elec").Addr, "/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1");
  EXPECT_FALSE(han.Room.has_value());  // null
  EXPECT_FALSE(han.ThingID.has_value());

  const Device& plug = site.Devices[1];
  EXPECT_EQ(plug.Client.Name, "Water heater");
  // Param keeps each value as parsed JSON, so a wattage written as a whole number stays an
  // integer, and the next device's fractional one stays a float. Code reading it has to accept
  // both kinds.
  EXPECT_TRUE(plug.Param.at("wattage").is_number_integer());
  EXPECT_EQ(plug.Param.at("power"), "on");
  EXPECT_EQ(plug.Service.at("out_bin_switch").Interfaces[0], "cmd.binary.set");
  EXPECT_TRUE(plug.Service.at("meter_elec").Enabled);
  // Comparing an optional with a plain number holds only if it is set and equal, so this also
  // proves that the room is present.
  EXPECT_EQ(plug.Room, 2);
  EXPECT_TRUE(site.Devices[2].Param.at("wattage").is_number_float());

  // The 6 is a position in the list, not an ID: the device at position 0 has ID 1. The link
  // between devices and things is stored on both sides, as ThingID on the device and as a list in
  // the thing.
  EXPECT_EQ(site.Devices[6].ThingID, 1);
  EXPECT_EQ(site.Things[0].Devices, (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(site.Things[0].Props.at("manufacturer"), "acme");
  EXPECT_DOUBLE_EQ(site.Rooms[0].Param.Heating.Desired, 21.5);
  EXPECT_FALSE(site.Rooms[3].Client.Name.has_value());
  EXPECT_FALSE(site.Rooms[3].Area.has_value());
  EXPECT_EQ(site.Areas[0].Props.HNumber, "12");
  // JSON object keys are text, but this map is keyed by integer, so the decoder turns "2" into 2.
  // A key that is not a number fails the decode, as WrongKindsFailTheDecode shows.
  EXPECT_EQ(site.Shortcuts[0].Action.Device.at(2).at("out_bin_switch"), false);
  EXPECT_EQ(site.Timers[0].Action.Shortcut, 1);
  EXPECT_EQ(site.Timers[0].Time.at("cron"), "0 7 * * 1-5");
  ASSERT_TRUE(site.House.has_value());
  using namespace std::chrono;
  // Time is a point in UTC, so the expected value is built from the calendar day plus six hours
  // and does not depend on the time zone of the machine.
  EXPECT_EQ(site.House->Time, sys_days(2026y / 12 / 16) + 6h);
  // Left unset by SiteFromResponse.
  EXPECT_EQ(site.ID, 0);
  EXPECT_FALSE(site.Hub.has_value());
}

TEST(Records, MemberNamesMatchWithoutRegardToCase) {
  // Besides the changed case, several fields are named differently from their JSON members:
  // "services" fills Service and "thing" fills ThingID. A renamed field must keep its wire name.
  Device d;
  ASSERT_FALSE(Decode(json::parse(R"({"ID":7,"Services":{"x":{"ADDR":"/a","Enabled":true}},
                                      "MODELALIAS":"m","Thing":3,"Client":{"NAME":"n"}})"),
                      d));
  EXPECT_EQ(d.ID, 7);
  EXPECT_EQ(d.Service.at("x").Addr, "/a");
  EXPECT_TRUE(d.Service.at("x").Enabled);
  EXPECT_EQ(d.ModelAlias, "m");
  EXPECT_EQ(d.ThingID, 3);
  EXPECT_EQ(d.Client.Name, "n");

  Device exact;  // an exact match wins over a case-folded one
  ASSERT_FALSE(Decode(json::parse(R"({"Id":1,"id":2})"), exact));
  EXPECT_EQ(exact.ID, 2);

  Timer t;  // the timer's action members are keyed by their field names
  ASSERT_FALSE(Decode(json::parse(R"({"action":{"type":"mode","mode":"away"},"Id":4})"), t));
  EXPECT_EQ(t.Action.Type, "mode");
  EXPECT_EQ(t.Action.Mode, "away");
  EXPECT_EQ(t.ID, 4);

  Response r = ResponseFromJson(json::parse(R"({"requestId":"r1","Success":true})")).value;
  EXPECT_EQ(r.RequestID, "r1");
  EXPECT_TRUE(r.Success);
}

TEST(Records, NullAndMissingMembersLeaveZeroValues) {
  // A null counts as a missing member and not as a wrong kind: the number stays 0, the optionals
  // stay unset and the maps stay empty. The unknown member is ignored whatever it holds.
  Device d;
  ASSERT_FALSE(Decode(json::parse(R"({"id":null,"room":null,"client":null,"services":null,"param":null,
                                      "functionality":null,"unknown":[1,2]})"),
                      d));
  EXPECT_EQ(d.ID, 0);
  EXPECT_FALSE(d.Room.has_value());
  EXPECT_FALSE(d.Client.Name.has_value());
  EXPECT_TRUE(d.Service.empty());
  EXPECT_TRUE(d.Param.empty());
  EXPECT_FALSE(d.Functionality.has_value());

  Thing t;  // null elements of lists and maps become zero values, as the core's readers do
  ASSERT_FALSE(Decode(json::parse(R"({"devices":[1,null,3],"props":{"a":null}})"), t));
  // The null keeps its place as 0 instead of being dropped, so the elements after it do not shift.
  EXPECT_EQ(t.Devices, (std::vector<std::int64_t>{1, 0, 3}));
  EXPECT_EQ(t.Props.at("a"), "");

  Room room;  // "any" members keep whatever JSON they hold
  ASSERT_FALSE(Decode(json::parse(R"({"param":{"lighting":{"scene":[1,"x"]},"triggers":7}})"), room));
  EXPECT_EQ(room.Param.Lighting, json::parse(R"({"scene":[1,"x"]})"));
  EXPECT_EQ(room.Param.Triggers, 7);
  // Security is missing from the input, and an "any" member that was never filled reads as JSON
  // null.
  EXPECT_TRUE(room.Param.Security.is_null());
}

TEST(Records, WrongKindsFailTheDecode) {
  // The number rules are strict. 1e2 equals 100 but parses as a floating-point number, and
  // 18446744073709551615 fits an unsigned 64-bit integer but exceeds the signed maximum of
  // 9223372036854775807. A device ID of 5.5 is an error here, unlike the id of a delete
  // notification, which is cut to its integer part.
  struct Case {
    const char* name;
    const char* device;
  } cases[] = {
      {"id as text", R"({"id":"5"})"},
      {"id with a fraction", R"({"id":5.5})"},
      {"id in exponent form", R"({"id":1e2})"},
      {"id beyond 64 bits", R"({"id":18446744073709551615})"},
      {"room as bool", R"({"room":true})"},
      {"services not an object", R"({"services":[]})"},
      {"service not an object", R"({"services":{"x":"y"}})"},
      {"intf element not text", R"({"services":{"x":{"intf":["a",1]}}})"},
      {"enabled as text", R"({"services":{"x":{"enabled":"true"}}})"},
      {"param not an object", R"({"param":"x"})"},
      {"client name as number", R"({"client":{"name":3}})"},
      {"device itself an array", R"([])"},
      {"vrel as text", R"({"vrel":"zw"})"},
  };
  for (const auto& c : cases) {
    Device d;
    Error err = Decode(json::parse(c.device), d);
    // Checks only that an error is reported. The contents of the device after a failed decode are
    // not checked, so callers should not rely on them.
    EXPECT_TRUE(err) << c.name;
  }

  struct Other {
    const char* name;
    // The record types differ from case to case, so each lambda creates and decodes its own kind
    // and hands back just the error.
    std::function<Error()> decode;
  } others[] = {
      {"shortcut key not an integer",
       [] { Shortcut s; return Decode(json::parse(R"({"action":{"device":{"x1":{}}}})"), s); }},
      {"house time not RFC 3339", [] { House h; return Decode(json::parse(R"({"time":"2026-12-16 06:00"})"), h); }},
      {"house time month 13", [] { House h; return Decode(json::parse(R"({"time":"2026-13-16T06:00:00Z"})"), h); }},
      {"house time as number", [] { House h; return Decode(json::parse(R"({"time":1})"), h); }},
      {"thing props value not text", [] { Thing t; return Decode(json::parse(R"({"props":{"a":1}})"), t); }},
      {"room desired as text",
       [] { Room r; return Decode(json::parse(R"({"param":{"heating":{"desired":"21"}}})"), r); }},
  };
  for (const auto& c : others) EXPECT_TRUE(c.decode()) << c.name;

  House h;  // fractions and offsets are part of RFC 3339
  ASSERT_FALSE(Decode(json::parse(R"({"time":"2026-12-16T07:00:00.5+01:00"})"), h));
  using namespace std::chrono;
  // 07:00:00.5 at offset +01:00 is 06:00:00.5 in UTC. The comparison also requires Time to keep
  // fractions of a second.
  EXPECT_EQ(h.Time, sys_days(2026y / 12 / 16) + 6h + 500ms);
}

// A faulty element loses the whole list, without an error; other components are unaffected.
TEST(Records, ResponseGettersLoseTheWholeFaultyList) {
  struct Case {
    const char* name;
    const char* param;
    std::size_t devices;
  } cases[] = {
      {"good list", R"({"device":[{"id":1},{"id":2}]})", 2},
      {"one id as text", R"({"device":[{"id":1},{"id":"2"}]})", 0},
      {"member missing", R"({"thing":[]})", 0},
      {"list is null", R"({"device":null})", 0},
      {"list is an object", R"({"device":{"id":1}})", 0},
      {"element is a number", R"({"device":[1]})", 0},
  };
  for (const auto& c : cases) {
    Result<Response> r = ResponseFromJson(json{{"param", json::parse(c.param)}});
    // Reading the response succeeds even for the faulty lists, because param only has to be an
    // object at this stage. The lists are decoded when GetDevices is called, and a fault shows up
    // there as an empty result. With IDs 1 and "2" the good first record is lost too, and the
    // caller sees the same size 0 as for a missing list.
    ASSERT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.value.GetDevices().size(), c.devices) << c.name;
  }
  // The device ID and the house mode are both of the wrong kind, which empties the device list and
  // leaves House unset, while the room between them is still decoded.
  Response mixed = responseWith(json::parse(R"({"device":[{"id":"x"}],"room":[{"id":4}],"house":{"mode":7}})"));
  Site s = SiteFromResponse(mixed);
  EXPECT_TRUE(s.Devices.empty());
  EXPECT_EQ(s.Rooms.size(), 1u);
  EXPECT_FALSE(s.House.has_value());
}

TEST(Records, ResponseValueErrors) {
  struct Case {
    const char* name;
    const char* val;
  } cases[] = {
      {"not an object", R"("text")"},
      {"param not an object", R"({"param":[1]})"},
      {"success as text", R"({"success":"yes"})"},
      {"cmd as number", R"({"cmd":1})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(ResponseFromJson(json::parse(c.val)).err) << c.name;
  EXPECT_FALSE(ResponseFromJson(json(nullptr)).err);  // null is an empty response
}

TEST(Records, VrelToResponseChecksTheType) {
  // The payload is an object, as a response's would be, so it is the message type that gets this
  // one refused.
  VrelMessage notify = NewObjectMessage("evt.pd7.notify", "sentrel", json{{"cmd", "get"}});
  Result<Response> r = VrelToResponse(notify);
  EXPECT_EQ(r.err.Text(), "wrong vrel msg type");
}

TEST(Records, RequestIsWrittenInWireOrder) {
  Request r;
  r.Cmd = "get";
  r.Param = RequestParam{0, {"thing", "device", "room", "area"}};
  // Compared as text because the order of members matters here, and comparing parsed JSON objects
  // would ignore it. An unset component is written as null, while an unset requestId or id is left
  // out. The param ID of 0 is left out as well.
  EXPECT_EQ(ToJson(r).value, R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})");

  Request all;
  all.Cmd = "edit";
  all.Component = "device";
  // The empty component list is left out, so param holds just its ID. That ID is separate from the
  // request's own Id, which is written last at the top level.
  all.Param = RequestParam{5, {}};
  all.RequestID = 9;
  all.Id = "x";
  EXPECT_EQ(ToJson(all).value, R"({"cmd":"edit","component":"device","param":{"id":5},"requestId":9,"id":"x"})");
}

}  // namespace
}  // namespace vrelkit::primevrel
