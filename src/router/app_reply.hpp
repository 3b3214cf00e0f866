// The app's own service name and the source its replies are tagged with.
#pragma once

#include <vrelkit/message.hpp>

namespace quelvar::router {

inline constexpr const char* kAppService = "quelvar";
inline constexpr const char* kAppSource = "quelvar-app";

// A reply tagged as the app's.
inline vrelkit::VrelMessage tagged(vrelkit::VrelMessage m) {
  m.Source = kAppSource;
  return m;
}

}  // namespace quelvar::router
