// Record reading over nlohmann::json with the core service's reader rules.
//
// The core's peers match member names without regard to ASCII letter case (an exact match wins), leave
// a field untouched for a null or missing member, ignore unknown members and fail the whole decode on
// a member of the wrong JSON kind. Readers stop at the first error; its text names the member path.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrelkit/error.hpp"

namespace vrelkit::primevrel::internal {

using json = nlohmann::json;

// Holds the first decode error; every reader is a no-op once one is recorded.
class Reader {
 public:
  bool failed() const { return !error_.empty(); }
  Error error() const { return failed() ? Error(error_) : Error(); }
  void fail(std::string_view path, std::string_view want, const json& got) {
    if (failed()) return;
    error_ = "cannot decode ";
    error_ += path.empty() ? std::string_view("value") : path;
    error_ += ": expected ";
    error_ += want;
    error_ += ", got ";
    error_ += got.type_name();
  }
  void failText(std::string text) {
    if (!failed()) error_ = std::move(text);
  }

 private:
  std::string error_;
};

inline std::string join(std::string_view path, std::string_view key) {
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

// Finds a member by exact name, else the first one whose name equals it without regard to ASCII case.
inline const json* member(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
      same = lower(k[i]) == lower(key[i]);
    }
    if (same) return &*it;
  }
  return nullptr;
}

// Scalars. Null leaves the target unchanged.
inline void read(const json& j, std::int64_t& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
  } else if (j.is_number_unsigned() && j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = std::int64_t(j.get<std::uint64_t>());
  } else {
    r.fail(path, "integer", j);
  }
}
inline void read(const json& j, double& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (j.is_number()) out = j.get<double>();
  else r.fail(path, "number", j);
}
inline void read(const json& j, bool& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (j.is_boolean()) out = j.get<bool>();
  else r.fail(path, "boolean", j);
}
inline void read(const json& j, std::string& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (j.is_string()) out = j.get_ref<const std::string&>();
  else r.fail(path, "string", j);
}
inline void read(const json& j, json& out, Reader& r, std::string_view) {
  if (r.failed()) return;
  out = j;
}

// Optional: null or missing is none.
template <typename T>
void read(const json& j, std::optional<T>& out, Reader& r, std::string_view path) {
  if (r.failed()) return;
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  read(j, v, r, path);
  if (!r.failed()) out = std::move(v);
}

template <typename T>
void read(const json& j, std::vector<T>& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (!j.is_array()) return r.fail(path, "array", j);
  out.clear();
  out.reserve(j.size());
  std::size_t i = 0;
  for (const auto& e : j) {
    T v{};
    read(e, v, r, std::string(path) + "[" + std::to_string(i++) + "]");
    if (r.failed()) return;
    out.push_back(std::move(v));
  }
}

template <typename T>
void read(const json& j, std::map<std::string, T>& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (!j.is_object()) return r.fail(path, "object", j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    read(it.value(), v, r, join(path, it.key()));
    if (r.failed()) return;
    out[it.key()] = std::move(v);
  }
}

// Maps keyed by decimal integers, written as JSON member names.
template <typename T>
void read(const json& j, std::map<std::int64_t, T>& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (!j.is_object()) return r.fail(path, "object", j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    std::int64_t key = 0;
    bool ok = !k.empty();
    std::size_t i = (ok && (k[0] == '-' || k[0] == '+')) ? 1 : 0;
    ok = ok && i < k.size();
    for (; ok && i < k.size(); ++i) {
      if (k[i] < '0' || k[i] > '9') ok = false;
    }
    if (ok) {
      try {
        std::size_t used = 0;
        long long v = std::stoll(k, &used, 10);
        ok = used == k.size();
        key = v;
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) return r.failText("cannot decode " + join(path, k) + ": member name is not an integer");
    T v{};
    read(it.value(), v, r, join(path, k));
    if (r.failed()) return;
    out[key] = std::move(v);
  }
}

// Records: a null leaves the record as it is; anything but an object fails. `fields(obj, field)` calls
// field("name", member) for each member.
template <typename Fields>
void readRecord(const json& j, Reader& r, std::string_view path, Fields&& fields) {
  if (r.failed() || j.is_null()) return;
  if (!j.is_object()) return r.fail(path, "object", j);
  auto field = [&](std::string_view key, auto& target) {
    if (r.failed()) return;
    if (const json* m = member(j, key)) read(*m, target, r, join(path, key));
  };
  fields(field);
}

// Decodes a whole value; the error names the member path under `name`.
template <typename T>
Error decodeAs(const json& j, T& out, std::string_view name) {
  Reader r;
  read(j, out, r, name);
  return r.error();
}

}  // namespace vrelkit::primevrel::internal
