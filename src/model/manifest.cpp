/*
 * Turns manifest JSON into a `Manifest` and back. `LoadFromFile` reads the file and hands its text
 * to `DecodeManifest`, which parses it, checks the top-level kind and the nesting depth, then
 * walks the members through `Members`, with one decode function for each kind of list record.
 * Absent keys leave their fields alone, while the meaning of null depends on the reader. A value
 * of the wrong kind stops the walk with an error that names its path. The `WriteJson` overloads
 * produce the output under the same keys.
 */
#include "model/manifest.hpp"

#include <functional>
#include <utility>

#include <spdlog/spdlog.h>
#include <vrelkit/files.hpp>
#include <vrelkit/json_fields.hpp>

namespace quelvar::model {
namespace {

using nlohmann::json;

// Gives the kind with its article, ready for an error sentence. Signed, unsigned and floating
// values have separate type tags in the library and all fall to the default.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// For a number at "configs[2].id" the text reads: manifest member "configs[2].id": a number where
// a string is expected.
vrelkit::Error wrongKind(const std::string& where, const json& v, const char* want) {
  return vrelkit::Error::Format("manifest member \"{}\": {} where {} is expected", where, kindOf(v), want);
}

// True when `v` nests deeper than `left` levels; stops descending at the limit.
bool tooDeep(const json& v, int left) {
  // Only arrays and objects use up a level. With `left` 1, [1] passes, while [[1]] fails because
  // its inner array is reached with `left` 0. An empty container counts like a full one.
  if (!v.is_structured()) return false;
  if (left == 0) return true;
  // Iterating an object yields its values, so both kinds of container take the same path.
  for (const auto& x : v) {
    if (tooDeep(x, left - 1)) return true;
  }
  return false;
}

// Reads the members of one JSON object into a record; `where` names the object in error texts.
class Members {
 public:
  // Keeps a reference to `obj`, so the JSON value must outlive this reader; the path is its own
  // copy.
  Members(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Null counts as "not given" and leaves `out` as it was, just like an absent key.
  vrelkit::Error Text(const char* key, std::string& out) const {
    return with(key, [&](const json& v, const std::string& at) -> vrelkit::Error {
      if (v.is_null()) return {};
      if (!v.is_string()) return wrongKind(at, v, "a string");
      out = v.get<std::string>();
      return {};
    });
  }
  // No conversion is made: the number 1 or the text "true" is an error, not a true flag.
  vrelkit::Error Flag(const char* key, bool& out) const {
    return with(key, [&](const json& v, const std::string& at) -> vrelkit::Error {
      if (v.is_null()) return {};
      if (!v.is_boolean()) return wrongKind(at, v, "a boolean");
      out = v.get<bool>();
      return {};
    });
  }
  // Takes a value of whatever kind, so it reports no error. Unlike in `Text`, a null is stored as
  // a JSON null and replaces the earlier value.
  vrelkit::Error Any(const char* key, json& out) const {
    return with(key, [&](const json& v, const std::string&) -> vrelkit::Error {
      out = v;
      return {};
    });
  }
  vrelkit::Error Label(const char* key, MultilingualLabel& out) const {
    return with(key, [&](const json& v, const std::string& at) -> vrelkit::Error {
      if (v.is_null()) {
        // Here null does change the field: the label becomes absent, which differs from a label
        // with no languages.
        out.reset();
        return {};
      }
      if (!v.is_object()) return wrongKind(at, v, "an object of texts");
      // An existing label is merged into, not replaced: languages in the JSON overwrite theirs and
      // the others stay.
      if (!out) out.emplace();
      for (const auto& [lang, text] : v.items()) {
        // Indexing alone creates an empty text for a new language and keeps the text of one
        // already there. So {"en":"Hi","de":null} on an absent label gives "Hi" and an empty "de".
        if (text.is_null()) {
          (*out)[lang];
        } else if (text.is_string()) {
          (*out)[lang] = text.get<std::string>();
        } else {
          // The language joins the path, as in "configs[0].label.en". Languages handled before the
          // faulty one have already been stored.
          return wrongKind(at + "." + lang, text, "a string");
        }
      }
      return {};
    });
  }
  vrelkit::Error Texts(const char* key, TextList& out) const {
    return List<std::string>(key, out, [](const json& e, const std::string& at, std::string& x) -> vrelkit::Error {
      // The entry was created empty by `List`, so a null element becomes an empty text and keeps
      // its position.
      if (e.is_null()) return {};
      if (!e.is_string()) return wrongKind(at, e, "a string");
      x = e.get<std::string>();
      return {};
    });
  }
  // A list of records, each decoded into a fresh one by `one(element, where, record)`.
  template <typename T, typename Fn>
  vrelkit::Error List(const char* key, std::optional<std::vector<T>>& out, Fn one) const {
    // Lists are replaced as a whole, never merged by element. Null makes the list absent, whereas
    // [] gives a present list with no entries.
    return with(key, [&](const json& v, const std::string& at) -> vrelkit::Error {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      if (!v.is_array()) return wrongKind(at, v, "an array");
      // Decoding goes into a separate list sized up front, so `out` keeps its old content if an
      // element fails.
      std::vector<T> list(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The index is added to the path, so the third element of "configs" is reported as
        // "configs[2]".
        if (auto err = one(v[i], at + "[" + std::to_string(i) + "]", list[i])) return err;
      }
      out = std::move(list);
      return {};
    });
  }
  // A nested record, decoded over the one already there by `one(object, where)`.
  template <typename Fn>
  vrelkit::Error Record(const char* key, Fn one) const {
    return with(key, [&](const json& v, const std::string& at) -> vrelkit::Error {
      // Null keeps the nested record as it stands. An object also changes only the fields whose
      // keys it holds.
      if (v.is_null()) return {};
      if (!v.is_object()) return wrongKind(at, v, "an object");
      return one(v, at);
    });
  }

 private:
  template <typename Fn>
  vrelkit::Error with(const char* key, Fn fn) const {
    // Every reader comes through here, which is why an absent key is success everywhere and leaves
    // the field untouched.
    auto it = obj_.find(key);
    if (it == obj_.end()) return {};
    // At the top level `where_` is empty and the path is just the key, such as "auth"; inside
    // "configs[0]" the key "ui" becomes "configs[0].ui".
    return fn(*it, where_.empty() ? std::string(key) : where_ + "." + key);
  }

  const json& obj_;
  std::string where_;
};

// Runs the member readers in order and gives the first error.
vrelkit::Error firstError(std::initializer_list<std::function<vrelkit::Error()>> steps) {
  // Steps after the failing one do not run, but fields written by earlier steps keep their new
  // values. The steps capture by reference, which works because they all run before this call
  // returns.
  for (const auto& step : steps) {
    if (auto err = step()) return err;
  }
  return {};
}

// A record element of a list: an object, or null for an empty record.
vrelkit::Error element(const json& v, const std::string& at, const std::function<vrelkit::Error(const Members&)>& fill) {
  // The record comes fresh from `List`, so leaving it alone here yields one with its initial
  // values.
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongKind(at, v, "an object");
  // The temporary reader lives until `fill` returns, so `fill` must not keep a reference to it.
  return fill(Members(v, at));
}

// Has the `one(element, where, record)` shape that `List` calls, as do the other decode functions
// below. The keys must match those in the `WriteJson` overload for the same type, or a value would
// not survive being written and loaded again.
vrelkit::Error decodeConfig(const json& v, const std::string& at, AppConfig& c) {
  return element(v, at, [&](const Members& m) {
    return firstError({
        [&] { return m.Text("id", c.ID); },
        [&] { return m.Label("label", c.Label); },
        [&] { return m.Text("val_t", c.ValT); },
        [&] {
          // `w` already holds the full path, such as "configs[0].ui", so errors from the inner
          // reader stay complete.
          return m.Record("ui", [&](const json& o, const std::string& w) {
            Members ui(o, w);
            return firstError({[&] { return ui.Text("type", c.UI.Type); }, [&] { return ui.Any("select", c.UI.Select); }});
          });
        },
        [&] {
          // "default" is kept as raw JSON whatever its kind; it is not checked against "val_t".
          return m.Record("val", [&](const json& o, const std::string& w) { return Members(o, w).Any("default", c.Val.Default); });
        },
        [&] { return m.Flag("is_required", c.IsRequired); },
        [&] { return m.Text("config_point", c.ConfigPoint); },
        [&] { return m.Flag("hidden", c.Hidden); },
    });
  });
}

// In a block, "configs" and "buttons" are lists of texts, not records as at the top level, and
// they are not checked against the top-level lists.
vrelkit::Error decodeBlock(const json& v, const std::string& at, AppUBLock& b) {
  return element(v, at, [&](const Members& m) {
    return firstError({
        [&] { return m.Text("id", b.ID); },
        [&] { return m.Label("header", b.Header); },
        [&] { return m.Label("text", b.Text); },
        [&] { return m.Texts("configs", b.Configs); },
        [&] { return m.Texts("buttons", b.Buttons); },
        [&] { return m.Label("footer", b.Footer); },
        [&] { return m.Flag("hidden", b.Hidden); },
    });
  });
}

vrelkit::Error decodeButton(const json& v, const std::string& at, UIButton& b) {
  return element(v, at, [&](const Members& m) {
    return firstError({
        [&] { return m.Text("id", b.ID); },
        [&] { return m.Label("label", b.Label); },
        [&] {
          // A missing or null "req" is accepted and leaves the request of the fresh button as it
          // was created.
          return m.Record("req", [&](const json& o, const std::string& w) {
            Members r(o, w);
            return firstError({[&] { return r.Text("serv", b.Req.Serv); }, [&] { return r.Text("intf_t", b.Req.IntfT); },
                               [&] { return r.Text("val", b.Req.Val); }});
          });
        },
        [&] { return m.Flag("hidden", b.Hidden); },
    });
  });
}

vrelkit::Error decodeInterface(const json& v, const std::string& at, AppInterface& i) {
  return element(v, at, [&](const Members& m) {
    return firstError({[&] { return m.Text("intf_t", i.IntfT); }, [&] { return m.Text("msg_t", i.MsgT); },
                       [&] { return m.Text("val_t", i.ValT); }, [&] { return m.Text("ver", i.Ver); }});
  });
}

// Lists nest by passing another decode function, so a bad version is reported as
// "services[0].interfaces[1].ver".
vrelkit::Error decodeService(const json& v, const std::string& at, AppService& s) {
  return element(v, at, [&](const Members& m) {
    return firstError({[&] { return m.Text("name", s.Name); }, [&] { return m.Text("alias", s.Alias); },
                       [&] { return m.Text("address", s.Address); },
                       [&] { return m.List("interfaces", s.Interfaces, decodeInterface); }});
  });
}

}  // namespace

// Decodes over `into` rather than into an empty manifest, so whatever the text leaves out keeps
// its present value.
vrelkit::Error DecodeManifest(std::string_view text, Manifest& into) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // Copied into a string because `what` points into the exception, which ends with this block.
    return vrelkit::Error(std::string(what));
  }
  // A document that is only null is accepted and changes nothing.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return vrelkit::Error::Format("manifest: {} where an object is expected", kindOf(doc));
  // Must come before the member readers: `Any` copies whole values, and such a copy recurses as
  // deep as the value nests.
  if (tooDeep(doc, kMaxManifestDepth)) {
    return vrelkit::Error::Format("manifest: nested deeper than {} levels", kMaxManifestDepth);
  }
  // The empty path makes top-level errors start with the key itself.
  Members m(doc, "");
  Manifest& r = into;
  return firstError({
      [&] { return m.List("configs", r.Configs, decodeConfig); },
      [&] { return m.List("ui_blocks", r.UIBlocks, decodeBlock); },
      [&] { return m.List("ui_buttons", r.UIButtons, decodeButton); },
      [&] {
        // Only the keys present change: an "auth" with just "client_id" leaves the other fields of
        // `Auth` as they were.
        return m.Record("auth", [&](const json& o, const std::string& w) {
          Members a(o, w);
          return firstError({[&] { return a.Text("type", r.Auth.Type); },
                             [&] { return a.Text("code_grant_login_page_url", r.Auth.CodeGrantLoginPageUrl); },
                             [&] { return a.Text("redirect_url", r.Auth.RedirectURL); },
                             [&] { return a.Text("client_id", r.Auth.ClientID); },
                             [&] { return a.Text("secret", r.Auth.Secret); },
                             [&] { return a.Text("partner_id", r.Auth.PartnerID); },
                             [&] { return a.Text("auth_endpoint", r.Auth.AuthEndpoint); }});
        });
      },
      [&] { return m.Texts("init_flow", r.InitFlow); },
      [&] { return m.List("services", r.Services, decodeService); },
      [&] {
        return m.Record("app_state", [&](const json& o, const std::string& w) {
          Members s(o, w);
          return firstError({[&] { return s.Text("app", r.AppState.App); },
                             [&] { return s.Text("connection", r.AppState.Connection); },
                             [&] { return s.Text("config", r.AppState.Config); },
                             [&] { return s.Text("auth", r.AppState.Auth); },
                             [&] { return s.Text("last_error_text", r.AppState.LastErrorText); },
                             [&] { return s.Text("last_error_code", r.AppState.LastErrorCode); }});
        });
      },
      [&] {
        auto err = m.Any("config_state", r.ConfigState.Json);
        // `WriteJson` prefers `Record` over `Json`, so an old record would hide the value just
        // loaded. The key is looked up again because `Any` also succeeds when it is absent, and
        // then the record must stay.
        if (!err && doc.contains("config_state")) r.ConfigState.Record.reset();
        return err;
      },
  });
}

// Failures are both logged and returned. A failed read leaves the manifest untouched, since
// decoding has not begun; a successful load is laid over the values already held.
vrelkit::Error Manifest::LoadFromFile(const std::string& path) {
  spdlog::debug("<manifest> Loading flow from file : {}", path);
  auto file = vrelkit::ReadFile(path, kMaxManifestBytes);
  if (file.err) {
    spdlog::error("<manifest> Can't open manifest file.");
    return file.err;
  }
  if (auto err = DecodeManifest(file.value, *this)) {
    spdlog::error("<FlMan> Can't unmarshal manifest file.");
    return err;
  }
  return {};
}

using vrelkit::Field;

void WriteJson(vrelkit::JsonWriter& w, const AppConfigUI& v) {
  vrelkit::WriteObject(w, Field("type", v.Type), Field("select", v.Select));
}

void WriteJson(vrelkit::JsonWriter& w, const Value& v) { vrelkit::WriteObject(w, Field("default", v.Default)); }

// Uses the same keys as `decodeConfig`; a key renamed in one has to be renamed in the other.
void WriteJson(vrelkit::JsonWriter& w, const AppConfig& v) {
  vrelkit::WriteObject(w, Field("id", v.ID), Field("label", v.Label), Field("val_t", v.ValT), Field("ui", v.UI),
                       Field("val", v.Val), Field("is_required", v.IsRequired), Field("config_point", v.ConfigPoint),
                       Field("hidden", v.Hidden));
}

void WriteJson(vrelkit::JsonWriter& w, const AppUBLock& v) {
  vrelkit::WriteObject(w, Field("id", v.ID), Field("header", v.Header), Field("text", v.Text), Field("configs", v.Configs),
                       Field("buttons", v.Buttons), Field("footer", v.Footer), Field("hidden", v.Hidden));
}

void WriteJson(vrelkit::JsonWriter& w, const ButtonRequest& v) {
  vrelkit::WriteObject(w, Field("serv", v.Serv), Field("intf_t", v.IntfT), Field("val", v.Val));
}

void WriteJson(vrelkit::JsonWriter& w, const UIButton& v) {
  vrelkit::WriteObject(w, Field("id", v.ID), Field("label", v.Label), Field("req", v.Req), Field("hidden", v.Hidden));
}

void WriteJson(vrelkit::JsonWriter& w, const AppAuth& v) {
  vrelkit::WriteObject(w, Field("type", v.Type), Field("code_grant_login_page_url", v.CodeGrantLoginPageUrl),
                       Field("redirect_url", v.RedirectURL), Field("client_id", v.ClientID), Field("secret", v.Secret),
                       Field("partner_id", v.PartnerID), Field("auth_endpoint", v.AuthEndpoint));
}

void WriteJson(vrelkit::JsonWriter& w, const AppInterface& v) {
  vrelkit::WriteObject(w, Field("intf_t", v.IntfT), Field("msg_t", v.MsgT), Field("val_t", v.ValT), Field("ver", v.Ver));
}

void WriteJson(vrelkit::JsonWriter& w, const AppService& v) {
  vrelkit::WriteObject(w, Field("name", v.Name), Field("alias", v.Alias), Field("address", v.Address),
                       Field("interfaces", v.Interfaces));
}

// `Record` wins whenever it is set, and `Json` is written only without one. `Record` goes out
// through `Raw`, so it has to hold a complete JSON value already.
void WriteJson(vrelkit::JsonWriter& w, const ConfigStateValue& v) {
  if (v.Record) {
    w.Raw(*v.Record);
  } else {
    w.Json(v.Json);
  }
}

// Covers the same top-level keys that `DecodeManifest` reads. A top-level member unknown to the
// decoder is not kept, so loading a manifest and writing it out drops it.
void WriteJson(vrelkit::JsonWriter& w, const Manifest& v) {
  vrelkit::WriteObject(w, Field("configs", v.Configs), Field("ui_blocks", v.UIBlocks), Field("ui_buttons", v.UIButtons),
                       Field("auth", v.Auth), Field("init_flow", v.InitFlow), Field("services", v.Services),
                       Field("app_state", v.AppState), Field("config_state", v.ConfigState));
}

}  // namespace quelvar::model
