// The site cache edits and the notifications that drive them.
#include <gtest/gtest.h>

#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/primevrel/notify.hpp"
#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel {
namespace {

using nlohmann::json;
using vrelkit::testing::LogCapture;

// Appends straight to Devices instead of going through AddDevice, so the order is exactly the one
// given and duplicates such as {5, 5, 9} survive. The model is derived from the ID, 5 giving "m5",
// which lets a test tell an untouched record from a replaced one.
Site withDevices(std::vector<std::int64_t> ids) {
  Site s;
  for (auto id : ids) {
    Device d;
    d.ID = id;
    d.Model = "m" + std::to_string(id);
    s.Devices.push_back(d);
  }
  return s;
}

// The IDs come back in cache order and not sorted. Removal rearranges the list, and the tests
// compare that order too.
std::vector<std::int64_t> deviceIds(const Site& s) {
  std::vector<std::int64_t> ids;
  for (const auto& d : s.Devices) ids.push_back(d.ID);
  return ids;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a decoding
// failure the test is marked failed but carries on with whatever value the result holds. Text that
// is not JSON throws from json::parse before that.
Notify notify(const char* val) {
  Result<Notify> n = NotifyFromJson(json::parse(val));
  EXPECT_FALSE(n.err) << val;
  return n.value;
}

// Removing 5 from {3, 5, 7} gives {3, 7} whether the tail is shifted or the last record is moved.
// {5, 7, 9} tells the two apart: 9 lands in slot 0, giving {9, 7}, where shifting would give {7,
// 9}. Code that holds an index across a removal must therefore look it up again.
TEST(SiteCache, RemoveMovesTheLastRecordIntoTheGap) {
  struct Case {
    std::vector<std::int64_t> before;
    std::int64_t id;
    std::vector<std::int64_t> after;
  } cases[] = {
      {{3, 5, 7}, 5, {3, 7}},
      {{5, 7, 9}, 5, {9, 7}},
      {{5}, 5, {}},
      {{5, 5, 9}, 5, {9, 5}},  // only the first match goes
  };
  for (const auto& c : cases) {
    Site s = withDevices(c.before);
    // An Error converts to true when it is set, so EXPECT_FALSE means the removal succeeded.
    EXPECT_FALSE(s.RemoveWithID("device", c.id));
    EXPECT_EQ(deviceIds(s), c.after);
  }
}

TEST(SiteCache, RemoveAndFindErrors) {
  LogCapture log;
  // The one device has ID 3 and the other lists are empty, so ID 5 is absent for each supported
  // component. The error for "mode" carries no ID, because the component itself is refused.
  Site s = withDevices({3});
  struct Case {
    const char* component;
    const char* error;
  } cases[] = {
      {"device", "RemoveWithID: Device ID:5 not found"},   {"area", "RemoveWithID: Area ID:5 not found"},
      {"room", "RemoveWithID: Room ID:5 not found"},       {"thing", "RemoveWithID: Thing ID:5 not found"},
      {"timer", "RemoveWithID: Timer ID:5 not found"},     {"shortcut", "RemoveWithID: Shortcut ID:5 not found"},
      {"mode", "RemoveWithID: mode does not support removal"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.RemoveWithID(c.component, 5).Text(), c.error) << c.component;
  // Failed removals must leave the cache as it was.
  EXPECT_EQ(deviceIds(s), (std::vector<std::int64_t>{3}));

  EXPECT_EQ(s.FindIndex("device", 3), 0);
  EXPECT_EQ(s.FindIndex("device", 4), -1);
  // An absent ID of a known component gives -1 without this log line, while an unsupported
  // component gives -1 and logs it once. The return value alone does not tell the two apart.
  EXPECT_EQ(log.Count("error Component does not support find index."), 0);
  EXPECT_EQ(s.FindIndex("house", 3), -1);
  EXPECT_EQ(log.Count("error Component does not support find index."), 1);
}

TEST(SiteCache, AddKeepsAnExistingRecordAndUpdateReplacesOrAppends) {
  Site s = withDevices({3, 5});
  Device changed;
  changed.ID = 5;
  changed.Model = "new";
  // The add finds ID 5 already present and leaves "m5" in place. The update with the same record
  // then overwrites slot 1, so the position is kept and only the contents change.
  s.AddDevice(changed);
  EXPECT_EQ(s.Devices[1].Model, "m5");
  s.UpdateDevice(changed);
  EXPECT_EQ(s.Devices[1].Model, "new");
  Device fresh;
  fresh.ID = 9;
  // ID 9 is absent, so the update appends it. The add that follows finds it there, which is why 9
  // appears once in the list.
  s.UpdateDevice(fresh);
  s.AddDevice(fresh);
  EXPECT_EQ(deviceIds(s), (std::vector<std::int64_t>{3, 5, 9}));

  Room r;
  r.ID = 2;
  // The second add of the same room must not grow the list. The other kinds go in once, some
  // through add and some through update, and both routes must store into an empty list.
  s.AddRoom(r);
  s.AddRoom(r);
  Area a;
  a.ID = 1;
  s.UpdateArea(a);
  Thing t;
  t.ID = 4;
  s.AddThing(t);
  Timer tm;
  tm.ID = 1;
  s.AddTimer(tm);
  Shortcut sc;
  sc.ID = 1;
  s.UpdateShortcut(sc);
  EXPECT_EQ(s.Rooms.size(), 1u);
  EXPECT_EQ(s.Areas.size(), 1u);
  EXPECT_EQ(s.Things.size(), 1u);
  EXPECT_EQ(s.Timers.size(), 1u);
  EXPECT_EQ(s.Shortcuts.size(), 1u);
}

TEST(SiteCache, NotificationsEditTheCache) {
  // The delete of 3 from {3, 5, 7} moves 7 into slot 0 and gives {7, 5}. An ID of 5.9 is cut to 5,
  // so device 5 goes and {3, 7} remains. A notification that cannot be applied leaves the devices
  // untouched.
  struct Case {
    const char* name;
    const char* notify;
    std::vector<std::int64_t> devices;  // the cache starts with devices 3, 5, 7
    // Left empty, it means the log is not checked, not that nothing may be logged.
    std::string logLine = "";  // level and text
  } cases[] = {
      {"add of a new device", R"({"cmd":"add","component":"device","param":{"id":9}})", {3, 5, 7, 9}},
      {"add of an existing id", R"({"cmd":"add","component":"device","param":{"id":5,"model":"x"}})", {3, 5, 7}},
      {"add that cannot be decoded", R"({"cmd":"add","component":"device","param":{"id":"9"}})", {3, 5, 7}},
      {"add without a record", R"({"cmd":"add","component":"device","param":null})", {3, 5, 7}},
      {"edit of a missing id appends", R"({"cmd":"edit","component":"device","param":{"id":11}})", {3, 5, 7, 11}},
      {"delete reorders", R"({"cmd":"delete","component":"device","id":3})", {7, 5},
       "info device with ID:3 is deleted"},
      {"delete takes the integer part", R"({"cmd":"delete","component":"device","id":5.9})", {3, 7}},
      {"delete of an absent id", R"({"cmd":"delete","component":"device","id":4})", {3, 5, 7},
       "error RemoveWithID: Device ID:4 not found"},
      {"delete with a text id", R"({"cmd":"delete","component":"device","id":"5"})", {3, 5, 7}},
      {"delete without an id", R"({"cmd":"delete","component":"device"})", {3, 5, 7}},
      {"set changes nothing", R"({"cmd":"set","component":"device","param":{"id":9}})", {3, 5, 7}},
      {"timer is skipped", R"({"cmd":"delete","component":"timer","id":1})", {3, 5, 7}, "debug Component skipped"},
      {"shortcut is skipped", R"({"cmd":"add","component":"shortcut","param":{"id":1}})", {3, 5, 7},
       "debug Component skipped"},
      {"trace line", R"({"cmd":"set","component":"device"})", {3, 5, 7}, "trace Command: set & Component:device"},
  };
  for (const auto& c : cases) {
    // The capture and the site are created anew for each case, so neither log counts nor cache
    // edits carry over to the next one.
    LogCapture log;
    Site s = withDevices({3, 5, 7});
    // With false as the last argument, timer and shortcut notifications are skipped with a debug
    // line. The same components are stored when it is true, as WithAppsSyncEveryComponentIsHandled
    // checks.
    ApplyNotify(s, notify(c.notify), false);
    EXPECT_EQ(deviceIds(s), c.devices) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.Count(c.logLine), 1) << c.name;
    }
  }

  Site s = withDevices({});
  // The first edit finds an empty cache and appends ID 1; the second finds that ID and replaces
  // the record. One device with model "b" remains.
  ApplyNotify(s, notify(R"({"cmd":"edit","component":"device","param":{"id":1,"model":"a"}})"), false);
  ApplyNotify(s, notify(R"({"cmd":"edit","component":"device","param":{"id":1,"model":"b"}})"), false);
  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Devices[0].Model, "b");
  ApplyNotify(s, notify(R"({"cmd":"add","component":"room","param":{"id":2,"alias":"Kitchen"}})"), false);
  ApplyNotify(s, notify(R"({"cmd":"add","component":"thing","param":{"id":3}})"), false);
  ApplyNotify(s, notify(R"({"cmd":"add","component":"area","param":{"id":4}})"), false);
  // A delete carries its ID at the top level of the notification, whereas add and edit carry it
  // inside param.
  ApplyNotify(s, notify(R"({"cmd":"delete","component":"room","id":2})"), false);
  EXPECT_TRUE(s.Rooms.empty());
  EXPECT_EQ(s.Things.size(), 1u);
  EXPECT_EQ(s.Areas.size(), 1u);
}

TEST(SiteCache, WithAppsSyncEveryComponentIsHandled) {
  LogCapture log;
  Site s;
  ApplyNotify(s, notify(R"({"cmd":"add","component":"timer","param":{"id":1}})"), true);
  ApplyNotify(s, notify(R"({"cmd":"add","component":"shortcut","param":{"id":2}})"), true);
  // An edit of a shortcut that is not cached appends it, so IDs 2 and 3 make two shortcuts.
  ApplyNotify(s, notify(R"({"cmd":"edit","component":"shortcut","param":{"id":3}})"), true);
  EXPECT_EQ(s.Timers.size(), 1u);
  EXPECT_EQ(s.Shortcuts.size(), 2u);
  // Add and edit each refuse "mode" with a message of their own, so each line is expected exactly
  // once.
  ApplyNotify(s, notify(R"({"cmd":"add","component":"mode","param":{"id":"x"}})"), true);
  ApplyNotify(s, notify(R"({"cmd":"edit","component":"mode","param":{"id":"x"}})"), true);
  EXPECT_EQ(log.Count("error Unknown Component:mode cannot be added."), 1);
  EXPECT_EQ(log.Count("error Unknown component update occured. Report this as issue please"), 1);
}

TEST(SiteCache, NotificationDecoding) {
  Notify n = notify(R"({"Cmd":"delete","COMPONENT":"device","id":5,"param":{"id":5},"changes":[1],"success":true})");
  EXPECT_EQ(n.Cmd, "delete");
  EXPECT_EQ(n.Component, "device");
  EXPECT_TRUE(n.Id.is_number_float());  // numbers are held as doubles
  EXPECT_EQ(n.ChangesRaw, json::parse("[1]"));
  // The typed getters return an optional that is set when Component names their kind. Ignoring
  // case applies to member names such as "COMPONENT" but not to values, so the component "Device"
  // yields no device.
  ASSERT_TRUE(n.GetDevice().has_value());
  EXPECT_EQ(n.GetDevice()->ID, 5);
  EXPECT_FALSE(n.GetThing().has_value());  // the component must name the record kind exactly
  EXPECT_FALSE(notify(R"({"component":"Device","param":{"id":5}})").GetDevice().has_value());

  // Each entry has one value of the wrong kind: an array as the whole notification, a number as
  // cmd, an object as component and text as success.
  const char* bad[] = {R"([])", R"({"cmd":1})", R"({"component":{}})", R"({"success":"true"})"};
  for (const char* b : bad) EXPECT_TRUE(NotifyFromJson(json::parse(b)).err) << b;

  // A message without a payload is refused even on the event topic, and one whose payload has the
  // response type is refused as well. Both give the same error text.
  Message noEnvelope;
  noEnvelope.Topic = kSentrelEventTopic;
  EXPECT_EQ(VrelToNotify(noEnvelope).err.Text(), "wrong vrel msg type");
  Message response;
  response.Payload = std::make_shared<VrelMessage>(NewObjectMessage("evt.pd7.response", "sentrel", json::object()));
  EXPECT_EQ(VrelToNotify(response).err.Text(), "wrong vrel msg type");
}

}  // namespace
}  // namespace vrelkit::primevrel
