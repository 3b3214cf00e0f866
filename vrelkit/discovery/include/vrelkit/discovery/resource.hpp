// Resource: how a service describes itself in answer to a discovery request.
//
// Written as the "val" of an "evt.discovery.report" envelope. Every member is always written, in the
// declared order; the optional maps are null when absent and "app_info" is always {}.
//
//   vrelkit::discovery::Resource r{.ResourceName = "quelvar", .ResourceType = "app", .Version = "1"};
//   vrelkit::Result<std::string> json = vrelkit::ToJson(r);
//
// Thread-safety: plain value.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "vrelkit/json_writer.hpp"

namespace vrelkit::discovery {

// Has no members of its own; written as {}.
struct AppInfo {
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct AdapterInfo {
  std::string FwVersion;                                           // "fw_version"
  std::string Technology;                                          // "technology"
  std::optional<std::map<std::string, std::string>> HwDependency;  // "hw_dependency"
  std::string NetworkManagementType;                               // "network_management_type"
  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};

struct Resource {
  std::string ResourceName;                                   // "resource_name"
  std::string ResourceType;                                   // "resource_type"
  std::string ResourceFullName;                               // "resource_full_name"
  std::string Description;                                    // "description"
  std::string Author;                                         // "author"
  std::string Version;                                        // "version"
  std::string PackageName;                                    // "package_name"
  std::string State;                                          // "state"
  discovery::AppInfo AppInfo;                                 // "app_info"
  discovery::AdapterInfo AdapterInfo;                         // "adapter_info"
  bool ConfigRequired = false;                                // "config_required"
  std::optional<std::map<std::string, std::string>> Configs;  // "configs"
  std::optional<std::map<std::string, std::string>> Props;    // "props"
  std::string DocUrl;                                         // "doc_url"
  bool IsInstanceConfigurable = false;                        // "is_instance_configurable"
  std::string InstanceId;                                     // "instance_id"
  friend bool operator==(const Resource&, const Resource&) = default;
};

void WriteJson(JsonWriter& w, const AppInfo& v);
void WriteJson(JsonWriter& w, const AdapterInfo& v);
void WriteJson(JsonWriter& w, const Resource& v);

}  // namespace vrelkit::discovery
