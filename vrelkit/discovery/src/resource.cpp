/*
 * Writes the discovery types as JSON objects by pairing members with their wire keys, the Resource
 * writer nesting the other two under app_info and adapter_info.
 */
#include "vrelkit/discovery/resource.hpp"

#include "vrelkit/json_fields.hpp"

namespace vrelkit::discovery {


void WriteJson(JsonWriter& w, const AppInfo&) { WriteObject(w); }

void WriteJson(JsonWriter& w, const AdapterInfo& v) {
  WriteObject(w, Field("fw_version", v.FwVersion), Field("technology", v.Technology),
              Field("hw_dependency", v.HwDependency), Field("network_management_type", v.NetworkManagementType));
}

// Nothing ties this list to the struct: a member added to Resource but not here still compiles and
// takes part in operator==, yet is missing from the report.
void WriteJson(JsonWriter& w, const Resource& v) {
  WriteObject(w, Field("resource_name", v.ResourceName), Field("resource_type", v.ResourceType),
              Field("resource_full_name", v.ResourceFullName), Field("description", v.Description),
              Field("author", v.Author), Field("version", v.Version), Field("package_name", v.PackageName),
              Field("state", v.State), Field("app_info", v.AppInfo), Field("adapter_info", v.AdapterInfo),
              Field("config_required", v.ConfigRequired), Field("configs", v.Configs), Field("props", v.Props),
              Field("doc_url", v.DocUrl), Field("is_instance_configurable", v.IsInstanceConfigurable),
              Field("instance_id", v.InstanceId));
}

}  // namespace vrelkit::discovery
