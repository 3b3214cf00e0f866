/*
 * Builds two kinds of hub message, one carrying a `Notification` as a JSON object and one carrying
 * a string map, and publishes them. Both senders follow the same path: build the message, set its
 * source, parse the topic constant into an address, publish. A failed address or publish is logged
 * and ends the call, so the caller gets no sign of it.
 */
#include "dudevazar/notification.hpp"

#include <vrelkit/address.hpp>
#include <vrelkit/json_fields.hpp>
#include <vrelkit/message.hpp>
#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar {

// The key is spelled "SiteId" while the member is `SiteID`; renaming the member must not change
// the key.
void WriteJson(vrelkit::JsonWriter& w, const Notification& n) {
  using vrelkit::Field;
  vrelkit::WriteObject(w, Field("EventName", n.EventName), Field("MessageContent", n.MessageContent),
                       Field("SiteId", n.SiteID));
}

void DudeVazar::SendNotification(const std::string& text) {
  // `EventName` is not set here, so the message goes out with the default "custom".
  Notification n;
  n.MessageContent = text;
  n.SiteID = siteID;  // set once at construction
  // Text alone always encodes.
  vrelkit::VrelMessage msg = vrelkit::NewObjectMessage("evt.notification.report", "pale-wren", n).value;
  msg.Source = "quelvar-app";
  auto [address, err] = vrelkit::NewAddressFromString(kNotificationTopic);
  if (err) {
    spdlog::error("Couldnt create address: {}", err.Text());
    return;
  }
  if (auto pubErr = publish(std::move(address), msg)) {
    spdlog::error("Couldnt publish notification message: {}", pubErr.Text());
    return;
  }
  spdlog::info("Notification is sent to user");
}

void DudeVazar::SendTimeline(const std::string& en, const std::string& no) {
  vrelkit::VrelMessage msg = vrelkit::NewStrMapMessage(
      "cmd.timeline.set", "pale-wren", vrelkit::StrMap{{"sender", "Flex"}, {"message_en", en}, {"message_no", no}});
  msg.Source = "quelvar-app";
  auto [address, err] = vrelkit::NewAddressFromString(kTimelineTopic);
  if (err) {
    spdlog::error("Couldnt create address: {}", err.Text());
    return;
  }
  if (auto pubErr = publish(std::move(address), msg)) {
    spdlog::error("Couldnt publish timeline message: {}", pubErr.Text());
    return;
  }
  spdlog::info("Noted to timeline");
}

}  // namespace quelvar::dudevazar
