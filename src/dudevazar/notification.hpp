// What the engine tells the user through the hub's notification service ("pale-wren") and timeline
// service ("dusk_wren"): the `Notification` record, sent as the "object" value of
// "evt.notification.report", and the topics both messages go to. `DudeVazar::SendNotification` and
// `DudeVazar::SendTimeline` build and publish them.
//
//   vrelkit::ToJson(Notification{.MessageContent = "Quelvar dispatched", .SiteID = "7f3a"});
//   // {"EventName":"custom","MessageContent":"Quelvar dispatched","SiteId":"7f3a"}
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <string_view>

#include <vrelkit/json_writer.hpp>

namespace quelvar::dudevazar {

inline constexpr std::string_view kNotificationTopic = "pt:j1/mt:evt/rt:app/rn:pale_wren/ad:1";
inline constexpr std::string_view kTimelineTopic = "pt:j1/mt:cmd/rt:app/rn:dusk_wren/ad:1";

struct Notification {
  std::string EventName = "custom";
  std::string MessageContent;  // the text shown to the user
  std::string SiteID;          // the hub's site ID; empty when it could not be read
};

// "EventName", "MessageContent", "SiteId", in that order.
void WriteJson(vrelkit::JsonWriter& w, const Notification& n);

}  // namespace quelvar::dudevazar
