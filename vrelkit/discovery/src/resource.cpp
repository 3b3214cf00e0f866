#include "vrelkit/discovery/resource.hpp"

namespace vrelkit::discovery {

namespace {

void optionalMap(JsonWriter& w, const std::optional<std::map<std::string, std::string>>& m) {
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
  w.Key("fw_version");
  w.String(v.FwVersion);
  w.Key("technology");
  w.String(v.Technology);
  w.Key("hw_dependency");
  optionalMap(w, v.HwDependency);
  w.Key("network_management_type");
  w.String(v.NetworkManagementType);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Resource& v) {
  w.BeginObject();
  w.Key("resource_name");
  w.String(v.ResourceName);
  w.Key("resource_type");
  w.String(v.ResourceType);
  w.Key("resource_full_name");
  w.String(v.ResourceFullName);
  w.Key("description");
  w.String(v.Description);
  w.Key("author");
  w.String(v.Author);
  w.Key("version");
  w.String(v.Version);
  w.Key("package_name");
  w.String(v.PackageName);
  w.Key("state");
  w.String(v.State);
  w.Key("app_info");
  WriteJson(w, v.AppInfo);
  w.Key("adapter_info");
  WriteJson(w, v.AdapterInfo);
  w.Key("config_required");
  w.Bool(v.ConfigRequired);
  w.Key("configs");
  optionalMap(w, v.Configs);
  w.Key("props");
  optionalMap(w, v.Props);
  w.Key("doc_url");
  w.String(v.DocUrl);
  w.Key("is_instance_configurable");
  w.Bool(v.IsInstanceConfigurable);
  w.Key("instance_id");
  w.String(v.InstanceId);
  w.EndObject();
}

}  // namespace vrelkit::discovery
