/*
 * Compares the discovery resource's JSON with a fixed text, so a changed value, key or key order
 * fails the test.
 */
#include "model/discovery_resource.hpp"

#include <gtest/gtest.h>

namespace quelvar::model {
namespace {

TEST(DiscoveryResource, IsWrittenExactlyAsTheHubExpectsIt) {
  auto json = vrelkit::ToJson(GetDiscoveryResource());
  ASSERT_FALSE(json.err);
  // Unset lists are written as null, while app_info is written as an empty object; comparing the
  // bytes keeps that distinction.
  EXPECT_EQ(json.value,
            R"({"resource_name":"quelvar","resource_type":"app","resource_full_name":"","description":"",)"
            R"("author":"your email","version":"1","package_name":"","state":"","app_info":{},)"
            R"("adapter_info":{"fw_version":"all","technology":"quelvar","hw_dependency":null,)"
            R"("network_management_type":"inclusion_exclusion"},"config_required":false,"configs":null,)"
            R"("props":null,"doc_url":"","is_instance_configurable":false,"instance_id":"1"})");
}

}  // namespace
}  // namespace quelvar::model
