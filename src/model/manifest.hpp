// Manifest: the document that drives the hub's app screen.
//
// It lists the settings the user can edit (`Configs`), the blocks of text and buttons, the app's
// authorisation style, its services and its current state. The installation ships a template,
// defaults/app-manifest.json; `LoadFromFile` reads it and manifest generation (router) fills in what
// depends on the running system before it is sent.
//
//   model::Manifest m;
//   if (auto err = m.LoadFromFile(path)) ...      // logged already; `m` must not be used
//   auto bytes = vrelkit::ToJson(m);
//
// Every member is always written, in the order declared: empty texts as "", absent maps and lists as
// null, false as false. The "any JSON" members ("select", "default", "config_state") keep whatever the
// template holds and are written with their object keys sorted; "config_state" can instead hold a
// record's own bytes (the configuration in its file order).
//
// Thread-safety: plain values.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vrelkit/error.hpp>
#include <vrelkit/json_writer.hpp>

#include "model/app_replies.hpp"

namespace quelvar::model {

// Language code ("en", "no") to text; absent: null.
using MultilingualLabel = std::optional<std::map<std::string, std::string>>;
using TextList = std::optional<std::vector<std::string>>;

struct AppConfigUI {
  std::string Type;       // "type": the kind of input control
  nlohmann::json Select;  // "select": the choices, each {"label":{...},"val":"..."}
};

struct Value {
  nlohmann::json Default;  // "default"
};

struct AppConfig {
  std::string ID;  // "id"
  MultilingualLabel Label;
  std::string ValT;  // "val_t"
  AppConfigUI UI;
  model::Value Val;
  bool IsRequired = false;
  std::string ConfigPoint;
  bool Hidden = false;
};

struct AppUBLock {
  std::string ID;
  MultilingualLabel Header;
  MultilingualLabel Text;
  TextList Configs;  // ids of AppConfig entries shown in the block
  TextList Buttons;  // ids of UIButton entries shown in the block
  MultilingualLabel Footer;
  bool Hidden = false;
};

// The command the hub sends when a button is pressed.
struct ButtonRequest {
  std::string Serv;   // "serv"
  std::string IntfT;  // "intf_t"
  std::string Val;    // "val"
};

struct UIButton {
  std::string ID;
  MultilingualLabel Label;
  ButtonRequest Req;
  bool Hidden = false;
};

struct AppAuth {
  std::string Type;
  std::string CodeGrantLoginPageUrl;
  std::string RedirectURL;
  std::string ClientID;
  std::string Secret;
  std::string PartnerID;
  std::string AuthEndpoint;
};

struct AppInterface {
  std::string IntfT;  // "intf_t"
  std::string MsgT;   // "msg_t": "cmd" or "evt"
  std::string ValT;   // "val_t"
  std::string Ver;    // "ver"
};

struct AppService {
  std::string Name;
  std::string Alias;
  std::string Address;
  std::optional<std::vector<AppInterface>> Interfaces;
};

// "config_state": what the template holds, or, once `Record` is set, those bytes (one JSON value
// written by this process) in its place.
struct ConfigStateValue {
  nlohmann::json Json;
  std::optional<std::string> Record;
};

struct Manifest {
  std::optional<std::vector<AppConfig>> Configs;
  std::optional<std::vector<AppUBLock>> UIBlocks;
  std::optional<std::vector<UIButton>> UIButtons;
  AppAuth Auth;
  TextList InitFlow;
  std::optional<std::vector<AppService>> Services;
  AppStates AppState;
  ConfigStateValue ConfigState;

  // Logs "<manifest> Loading flow from file : <path>" (debug), reads the file and decodes it over the
  // record: keys present overwrite, absent keys leave the members, unknown keys are ignored, null
  // empties a list, a map or an "any" member and leaves a text or flag as it is. A file that cannot be
  // read (missing, not a regular file, over `kMaxManifestBytes`) logs "<manifest> Can't open manifest
  // file." and leaves the record unchanged; one that is not JSON, holds a value of the wrong kind or
  // nests deeper than `kMaxManifestDepth` logs "<FlMan> Can't unmarshal manifest file." and may leave
  // the record partly filled. Both are error lines, and the error is returned.
  vrelkit::Error LoadFromFile(const std::string& path);
};

// The largest template read: 1 MB (the shipped one is a few kB).
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The deepest nesting taken, so that writing an "any" member back can never run out of stack.
inline constexpr int kMaxManifestDepth = 64;

// Decodes a manifest document over `into` as LoadFromFile does, without logging.
vrelkit::Error DecodeManifest(std::string_view json, Manifest& into);

void WriteJson(vrelkit::JsonWriter& w, const AppConfigUI& v);
void WriteJson(vrelkit::JsonWriter& w, const Value& v);
void WriteJson(vrelkit::JsonWriter& w, const AppConfig& v);
void WriteJson(vrelkit::JsonWriter& w, const AppUBLock& v);
void WriteJson(vrelkit::JsonWriter& w, const ButtonRequest& v);
void WriteJson(vrelkit::JsonWriter& w, const UIButton& v);
void WriteJson(vrelkit::JsonWriter& w, const AppAuth& v);
void WriteJson(vrelkit::JsonWriter& w, const AppInterface& v);
void WriteJson(vrelkit::JsonWriter& w, const AppService& v);
void WriteJson(vrelkit::JsonWriter& w, const ConfigStateValue& v);
void WriteJson(vrelkit::JsonWriter& w, const Manifest& v);

}  // namespace quelvar::model
