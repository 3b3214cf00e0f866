#include "vrelkit/discovery/resource.hpp"

namespace vrelkit::discovery {

namespace {

using OptionalMap = std::optional<std::map<std::string, std::string>>;

void member(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}
void member(JsonWriter& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}
void member(JsonWriter& w, std::string_view key, const OptionalMap& m) {
  w.Key(key);
  if (m) {
    w.Value(*m);
  } else {
    w.Null();
  }
}

}  // namespace

void WriteJson(JsonWriter& w, const AppInfo&) {
  w.BeginObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AdapterInfo& v) {
  w.BeginObject();
  member(w, "fw_version", v.FwVersion);
  member(w, "technology", v.Technology);
  member(w, "hw_dependency", v.HwDependency);
  member(w, "network_management_type", v.NetworkManagementType);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Resource& v) {
  w.BeginObject();
  member(w, "resource_name", v.ResourceName);
  member(w, "resource_type", v.ResourceType);
  member(w, "resource_full_name", v.ResourceFullName);
  member(w, "description", v.Description);
  member(w, "author", v.Author);
  member(w, "version", v.Version);
  member(w, "package_name", v.PackageName);
  member(w, "state", v.State);
  w.Key("app_info");
  WriteJson(w, v.AppInfo);
  w.Key("adapter_info");
  WriteJson(w, v.AdapterInfo);
  member(w, "config_required", v.ConfigRequired);
  member(w, "configs", v.Configs);
  member(w, "props", v.Props);
  member(w, "doc_url", v.DocUrl);
  member(w, "is_instance_configurable", v.IsInstanceConfigurable);
  member(w, "instance_id", v.InstanceId);
  w.EndObject();
}

}  // namespace vrelkit::discovery
