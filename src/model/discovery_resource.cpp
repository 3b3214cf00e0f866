/*
 * Builds the fixed record that describes this app to discovery; each call returns a fresh copy
 * made from constants, using no shared state.
 */
#include "model/discovery_resource.hpp"

namespace quelvar::model {

vrelkit::discovery::Resource GetDiscoveryResource() {
  vrelkit::discovery::Resource r;
  r.ResourceName = "quelvar";
  r.ResourceType = "app";
  r.Author = "your email";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "quelvar";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.InstanceId = "1";
  return r;
}

}  // namespace quelvar::model
