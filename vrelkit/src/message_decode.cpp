// Envelope decoding: direct key look-ups over the received bytes with simdjson's on-demand API.
//
// The top-level object is walked once and each wanted key is taken at its first occurrence, so a
// duplicated key cannot override what was read. Only when "val" comes before "val_t" is the object
// walked a second time for it. Each look-up keeps its own outcome; the pending error that the caller
// sees is assembled at the end by the rules of the envelope (see message.hpp).

#include <charconv>
#include <cstring>
#include <memory>

#include <simdjson.h>

#include "vrelkit/message.hpp"

namespace vrelkit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Payloads beyond this size are decoded, but the per-thread buffer and parser are not kept that large.
constexpr size_t kKeepCapacity = 1 << 20;

struct ThreadDecoder {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;

  // Copies `in` into the padded buffer and returns it.
  const char* load(std::string_view in) {
    const size_t need = in.size() + simdjson::SIMDJSON_PADDING;
    if (need > cap) {
      cap = std::max(need, size_t{4096});
      buf = std::make_unique<char[]>(cap);
    }
    if (!in.empty()) std::memcpy(buf.get(), in.data(), in.size());
    std::memset(buf.get() + in.size(), 0, simdjson::SIMDJSON_PADDING);
    return buf.get();
  }

  void trim() {
    if (cap > kKeepCapacity) {
      buf.reset();
      cap = 0;
    }
    if (parser.capacity() > kKeepCapacity) parser = od::parser{};
  }
};

thread_local ThreadDecoder tlsDecoder;

enum class Key { other, type, serv, valType, val, props, uid, corid, ctime, respTo, src, topic };

// True when the raw key at p is exactly `lit`: its bytes followed by the closing quote. Reading
// past a shorter key is safe: the input is padded and a key is always followed by more tokens.
template <size_t N>
bool rawIs(const char* p, const char (&lit)[N]) {
  return std::memcmp(p, lit, N - 1) == 0 && p[N - 1] == '"';
}

// Classifies a top-level key straight from the input; runs for every member of every envelope.
// Keys with escapes fall through to `other` and are unescaped by the caller.
Key classifyRaw(const char* p, bool& known) {
  known = true;
  switch (p[0]) {
    case 't':
      if (rawIs(p, "type")) return Key::type;
      if (rawIs(p, "topic")) return Key::topic;
      if (rawIs(p, "tags")) return Key::other;
      break;
    case 's':
      if (rawIs(p, "serv")) return Key::serv;
      if (rawIs(p, "src")) return Key::src;
      break;
    case 'v':
      if (rawIs(p, "val")) return Key::val;
      if (rawIs(p, "val_t")) return Key::valType;
      if (rawIs(p, "ver")) return Key::other;
      break;
    case 'u':
      if (rawIs(p, "uid")) return Key::uid;
      break;
    case 'c':
      if (rawIs(p, "corid")) return Key::corid;
      if (rawIs(p, "ctime")) return Key::ctime;
      break;
    case 'r':
      if (rawIs(p, "resp_to")) return Key::respTo;
      break;
    case 'p':
      if (rawIs(p, "props")) return Key::props;
      break;
    default: break;
  }
  known = false;
  return Key::other;
}

Key classify(std::string_view k) {
  if (k.size() > 7) return Key::other;
  char buf[8] = {};
  std::memcpy(buf, k.data(), k.size());
  buf[k.size()] = '"';
  bool known;
  return classifyRaw(buf, known);
}

enum class Kind { none, string, integer, floating, boolean, object, intMap, strMap, boolMap, floatMap,
                  intArray, strArray, boolArray, floatArray };

Kind kindOf(std::string_view t) {
  if (t == "string" || t == "bin") return Kind::string;
  if (t == "int") return Kind::integer;
  if (t == "float") return Kind::floating;
  if (t == "bool") return Kind::boolean;
  if (t == "object") return Kind::object;
  if (t == "int_map") return Kind::intMap;
  if (t == "str_map") return Kind::strMap;
  if (t == "bool_map") return Kind::boolMap;
  if (t == "float_map") return Kind::floatMap;
  if (t == "int_array") return Kind::intArray;
  if (t == "str_array") return Kind::strArray;
  if (t == "bool_array") return Kind::boolArray;
  if (t == "float_array") return Kind::floatArray;
  return Kind::none;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The key of a member, escapes resolved. Keys without escapes are taken from the input directly.
error_code memberKey(od::field& f, const char* end, std::string_view& key) {
  const char* p = reinterpret_cast<const char*>(f.key().raw());
  const char* q = p;
  while (q < end && *q != '"' && *q != '\\') ++q;
  if (q < end && *q == '"') {
    key = std::string_view(p, static_cast<size_t>(q - p));
    return simdjson::SUCCESS;
  }
  return f.unescaped_key().get(key);
}

// The raw JSON text of any value, as it stands in the input (trailing white space dropped).
error_code rawValue(od::value& v, std::string_view& raw) {
  od::json_type t;
  if (error_code e = v.type().get(t)) return e;
  if (t == od::json_type::object) {
    od::object o;
    if (error_code e = v.get_object().get(o)) return e;
    if (error_code e = o.raw_json().get(raw)) return e;
  } else if (t == od::json_type::array) {
    od::array a;
    if (error_code e = v.get_array().get(a)) return e;
    if (error_code e = a.raw_json().get(raw)) return e;
  } else {
    raw = v.raw_json_token();
  }
  raw = trimRight(raw);
  return simdjson::SUCCESS;
}

// An integer as the envelope defines it: an optional minus sign and decimal digits, nothing else.
// Leading zeros are accepted ("012" is 12), which a strict JSON number parser would refuse.
error_code readInt(od::value& v, int64_t& out) {
  out = 0;
  const std::string_view tok = trimRight(v.raw_json_token());
  const char* p = tok.data();
  const char* end = p + tok.size();
  const char* digits = p < end && *p == '-' ? p + 1 : p;
  if (digits == end) return tok.empty() || *p != '-' ? simdjson::INCORRECT_TYPE : simdjson::NUMBER_ERROR;
  for (const char* q = digits; q < end; ++q) {
    if (*q < '0' || *q > '9') return q == p ? simdjson::INCORRECT_TYPE : simdjson::NUMBER_ERROR;
  }
  int64_t x = 0;
  auto [ptr, ec] = std::from_chars(p, end, x);
  if (ec == std::errc::result_out_of_range) return simdjson::NUMBER_OUT_OF_RANGE;
  if (ec != std::errc() || ptr != end) return simdjson::NUMBER_ERROR;
  out = x;
  return simdjson::SUCCESS;
}

// Member and element conversions of maps, arrays and "props". On failure the zero value is stored.
error_code convert(od::value& v, int64_t& out) { return readInt(v, out); }
error_code convert(od::value& v, double& out) {
  error_code e = v.get_double().get(out);
  if (e) out = 0;
  return e;
}
error_code convert(od::value& v, bool& out) {
  error_code e = v.get_bool().get(out);
  if (e) out = false;
  return e;
}
// A JSON string with its escapes resolved; any other value as its raw JSON text.
error_code convert(od::value& v, std::string& out) {
  od::json_type t;
  error_code e = v.type().get(t);
  std::string_view s;
  if (!e) e = t == od::json_type::string ? v.get_string().get(s) : rawValue(v, s);
  if (e) {
    out.clear();
  } else {
    out.assign(s);
  }
  return e;
}

struct Outcome {
  error_code code = simdjson::SUCCESS;
  std::string_view where;  // the key (or member) the outcome belongs to; valid while decoding
};

struct WalkResult {
  bool failed = false;  // the walk itself failed: no message
  Outcome last;         // the last member's conversion outcome (maps only)
  bool any = false;     // at least one member was converted
};

template <typename T>
WalkResult walkObject(od::value& v, const char* end, std::map<std::string, T>& out, std::string_view what) {
  WalkResult r;
  od::object obj;
  if (error_code e = v.get_object().get(obj)) {
    r.failed = true;
    r.last = {e, what};
    return r;
  }
  for (auto member : obj) {
    std::string_view key;
    error_code e = member.error();
    // Used in place: copying the field out costs a store-forwarding stall per member.
    od::field& f = member.value_unsafe();
    if (!e) e = memberKey(f, end, key);
    if (e) {
      r.failed = true;
      r.last = {e, what};
      return r;
    }
    T x{};
    error_code ce = convert(f.value(), x);
    out.insert_or_assign(std::string(key), std::move(x));
    r.last = {ce, key};
    r.any = true;
  }
  return r;
}

template <typename T>
WalkResult walkArray(od::value& v, std::vector<T>& out, std::string_view what) {
  WalkResult r;
  od::array arr;
  if (error_code e = v.get_array().get(arr)) {
    r.failed = true;
    r.last = {e, what};
    return r;
  }
  for (auto element : arr) {
    od::value ev;
    if (error_code e = std::move(element).get(ev)) {
      r.failed = true;
      r.last = {e, what};
      return r;
    }
    T x{};
    (void)convert(ev, x);  // element failures are not reported
    out.push_back(std::move(x));
  }
  return r;
}

Error notWellFormed(error_code e) {
  if (e == simdjson::DEPTH_ERROR) return Error("JSON nested too deeply");
  return Error::Format("invalid JSON: {}", simdjson::error_message(e));
}

Error makeError(const Outcome& o) {
  if (!o.code) return {};
  return Error::Format("\"{}\": {}", o.where, simdjson::error_message(o.code));
}

class Decoder {
 public:
  Decoder(const char* buf, size_t len, VrelMessage& msg) : msg_(msg), end_(buf + len) {}

  // Decodes into the message; returns the error and whether there is a message.
  Result<bool> run(od::document& doc) {
    od::object top;
    error_code walk = doc.get_object().get(top);
    bool valSeen = false;
    // Any JSON value but an object is no envelope, and every look-up fails; a top-level object that is
    // cut short or followed by more than white space is refused before it is walked.
    if (walk && walk != simdjson::INCORRECT_TYPE) return {false, notWellFormed(walk)};
    if (!walk) {
      // The top level is an object: from here on, a failure of the walk itself means the input is not
      // well-formed (cut short, unbalanced, a member without its value, content after the object), and
      // nothing read from it is trusted.
      walk = walkTop(top, /*valOnly=*/false, valSeen);
      // Past the closing brace there must be nothing but white space.
      if (!walk && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) walk = simdjson::TRAILING_CONTENT;
      if (walk) return {false, notWellFormed(walk)};
    }

    const Kind kind = kind_;
    if (kind != Kind::none) {
      if (valSeen && !valDone_ && !walk) {
        // "val" stood before "val_t": look it up again now that the type is known.
        doc.rewind();
        bool again = false;
        walk = doc.get_object().get(top);
        if (!walk) walk = walkTop(top, /*valOnly=*/true, again);
      }
      if (!valDone_) {
        // "val" missing (or unreachable behind a broken part of the input).
        const error_code e = walk ? walk : simdjson::NO_SUCH_FIELD;
        readVal(nullptr, kind, e);
      }
    }
    if (!typeSeen_) valTypeOutcome_ = {walk ? walk : simdjson::NO_SUCH_FIELD, "val_t"};
    // A failed "val" walk is reported before a failed "props" walk, as "val" is read first.
    if (noMessage_) return {false, makeError(pending_)};
    if (propsFailure_.code) return {false, makeError(propsFailure_)};
    if (!pendingSet_) pending_ = valTypeOutcome_;
    return {true, makeError(pending_)};
  }

  VrelMessage& msg_;
  std::string_view objectSlice_;  // the raw "object" value, inside the decoding buffer

 private:
  error_code walkTop(od::object& top, bool valOnly, bool& valSeen) {
    bool seen[12] = {};
    for (auto member : top) {
      error_code e = member.error();
      if (e) return e;
      od::field& f = member.value_unsafe();  // in place, see walkObject
      bool known;
      Key k = classifyRaw(reinterpret_cast<const char*>(f.key().raw()), known);
      if (!known) {
        std::string_view key;
        if ((e = memberKey(f, end_, key))) return e;
        k = classify(key);
      }
      if (k == Key::other || seen[static_cast<int>(k)]) continue;
      seen[static_cast<int>(k)] = true;
      if (valOnly) {
        if (k == Key::val) {
          valSeen = true;
          readVal(&f.value(), kind_, simdjson::SUCCESS);
          return simdjson::SUCCESS;
        }
        continue;
      }
      switch (k) {
        case Key::type: readString(f.value(), msg_.Type); break;
        case Key::serv: readString(f.value(), msg_.Service); break;
        case Key::valType:
          typeSeen_ = true;
          valTypeOutcome_ = {readString(f.value(), msg_.ValueType), "val_t"};
          kind_ = kindOf(msg_.ValueType);
          break;
        case Key::uid: readString(f.value(), msg_.UID); break;
        case Key::corid: readString(f.value(), msg_.CorrelationID); break;
        case Key::ctime: readString(f.value(), msg_.CreationTime); break;
        case Key::respTo: readString(f.value(), msg_.ResponseToTopic); break;
        case Key::src: readString(f.value(), msg_.Source); break;
        case Key::topic: readString(f.value(), msg_.Topic); break;
        case Key::val:
          valSeen = true;
          if (typeSeen_) readVal(&f.value(), kind_, simdjson::SUCCESS);
          break;
        case Key::props: readProps(f.value()); break;
        case Key::other: break;
      }
    }
    return simdjson::SUCCESS;
  }

  error_code readString(od::value& v, std::string& out) {
    std::string_view s;
    error_code e = v.get_string().get(s);
    if (!e) out.assign(s);
    return e;
  }

  void setPending(error_code e) {
    pending_ = {e, "val"};
    pendingSet_ = true;
  }

  // Reads "val" by its type; v is null when "val" could not be found (e is then the reason).
  void readVal(od::value* v, Kind kind, error_code e) {
    valDone_ = true;
    auto& value = msg_.Value;
    switch (kind) {
      case Kind::none: return;
      case Kind::string: {
        std::string s;
        if (v) e = readString(*v, s);
        value = std::move(s);
        setPending(e);
        return;
      }
      case Kind::integer: {
        int64_t x = 0;
        if (v) e = readInt(*v, x);
        value = e ? 0 : x;
        setPending(e);
        return;
      }
      case Kind::floating: {
        double x = 0;
        if (v) e = v->get_double().get(x);
        value = e ? 0.0 : x;
        setPending(e);
        return;
      }
      case Kind::boolean: {
        bool x = false;
        if (v) e = v->get_bool().get(x);
        value = e ? false : x;
        setPending(e);
        return;
      }
      case Kind::object: {
        std::string_view raw;
        if (v) e = rawValue(*v, raw);
        if (!e && raw.size() >= 2 && raw.front() == '"') {
          raw = raw.substr(1, raw.size() - 2);
          msg_.ValueObjIsString = true;
        }
        if (!e) objectSlice_ = raw;
        setPending(e);
        return;
      }
      case Kind::intMap: return mapVal<int64_t>(v, e);
      case Kind::strMap: return mapVal<std::string>(v, e);
      case Kind::boolMap: return mapVal<bool>(v, e);
      case Kind::floatMap: return mapVal<double>(v, e);
      case Kind::intArray: return arrayVal<int64_t>(v, e);
      case Kind::strArray: return arrayVal<std::string>(v, e);
      case Kind::boolArray: return arrayVal<bool>(v, e);
      case Kind::floatArray: return arrayVal<double>(v, e);
    }
  }

  template <typename T>
  void mapVal(od::value* v, error_code e) {
    if (!v) {
      noMessage_ = true;
      pending_ = {e, "val"};
      return;
    }
    std::map<std::string, T> m;
    WalkResult r = walkObject(*v, end_, m, "val");
    if (r.failed) {
      noMessage_ = true;
      pending_ = r.last;
      return;
    }
    if (r.any) {
      pending_ = std::move(r.last);
      pendingSet_ = true;
    }
    msg_.Value = std::move(m);
  }

  template <typename T>
  void arrayVal(od::value* v, error_code e) {
    if (!v) {
      noMessage_ = true;
      pending_ = {e, "val"};
      return;
    }
    std::vector<T> xs;
    WalkResult r = walkArray(*v, xs, "val");
    if (r.failed) {
      noMessage_ = true;
      pending_ = r.last;
      return;
    }
    msg_.Value = std::move(xs);
  }

  void readProps(od::value& v) {
    bool isNull = false;
    if (v.is_null().get(isNull) == simdjson::SUCCESS && isNull) return;
    Props p;
    WalkResult r = walkObject(v, end_, p, "props");
    if (r.failed) {
      propsFailure_ = r.last;
      return;
    }
    msg_.Properties = std::move(p);
  }

  const char* end_;
  bool typeSeen_ = false;
  Kind kind_ = Kind::none;
  bool valDone_ = false;
  bool noMessage_ = false;
  bool pendingSet_ = false;
  Outcome valTypeOutcome_;
  Outcome pending_;
  Outcome propsFailure_;  // kept apart: "props" may stand before "val" in the input
};

Result<std::optional<VrelMessage>> decode(std::string_view input, const std::shared_ptr<const std::string>& shared) {
  ThreadDecoder& td = tlsDecoder;
  const char* buf = td.load(input);
  Result<std::optional<VrelMessage>> out;
  VrelMessage& m = out.value.emplace();  // decoded in place: the record is large
  Decoder d(buf, input.size(), m);
  od::document doc;
  error_code e = td.parser.iterate(buf, input.size(), input.size() + simdjson::SIMDJSON_PADDING).get(doc);
  if (e) {
    out.err = notWellFormed(e);
    out.value.reset();
  } else {
    Result<bool> r = d.run(doc);
    out.err = std::move(r.err);
    if (!r.value) out.value.reset();
  }
  if (out.value && (!d.objectSlice_.empty() || m.ValueObjIsString)) {
    const size_t offset = static_cast<size_t>(d.objectSlice_.data() - buf);
    if (shared) {
      m.Payload = shared;
      m.ValueObj = std::string_view(*shared).substr(offset, d.objectSlice_.size());
    } else {
      auto copy = std::make_shared<const std::string>(d.objectSlice_);
      m.ValueObj = *copy;
      m.Payload = std::move(copy);
    }
  }
  td.trim();
  return out;
}

}  // namespace

Result<std::optional<VrelMessage>> NewMessageFromBytes(std::string_view bytes) { return decode(bytes, nullptr); }

Result<std::optional<VrelMessage>> NewMessageFromBytes(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return decode({}, nullptr);
  const std::string_view in(*bytes);
  return decode(in, bytes);
}

}  // namespace vrelkit
