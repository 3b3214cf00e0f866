// The description this app gives of itself when a service on the hub asks who is there.
#pragma once

#include <vrelkit/discovery/resource.hpp>

namespace quelvar::model {

vrelkit::discovery::Resource GetDiscoveryResource();

}  // namespace quelvar::model
