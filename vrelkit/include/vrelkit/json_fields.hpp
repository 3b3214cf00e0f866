// Records as field tables: the one way this code base writes a JSON record.
//
// A record lists its members in wire order, each a key and a reference to the value; `WriteObject`
// writes them with the rules of JsonWriter. Values are written by their type: a record with its own
// `WriteJson`, text, booleans, integers, floats, std::optional and smart pointers (null when empty),
// maps (keys in ascending byte order) and vectors, nlohmann::json. `OmitEmpty` leaves a member out when
// its value is empty: an empty text or container, an absent optional, a null pointer, zero, false (the
// peers' encoders leave out the same values).
//
//   void WriteJson(vrelkit::JsonWriter& w, const Notification& n) {
//     vrelkit::WriteObject(w, vrelkit::Field("EventName", n.EventName),
//                          vrelkit::Field("MessageContent", n.MessageContent),
//                          vrelkit::Field("SiteId", n.SiteID));
//   }
//   vrelkit::ToJson(notification);  // {"EventName":"custom","MessageContent":"…","SiteId":"…"}
//
// Thread-safety: pure functions over the caller's writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrelkit/json_writer.hpp"

namespace vrelkit {

enum class Presence { Always, OmitEmpty };

template <typename T>
struct FieldRef {
  std::string_view key;
  const T& value;
  Presence presence = Presence::Always;
};

// A member written always, also when empty.
template <typename T>
FieldRef<T> Field(std::string_view key, const T& value) {
  return {key, value, Presence::Always};
}
// A member left out when its value is empty.
template <typename T>
FieldRef<T> OmitEmpty(std::string_view key, const T& value) {
  return {key, value, Presence::OmitEmpty};
}

namespace internal {
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsPointer : std::false_type {};
template <typename T> struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T> struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <typename T> struct IsPointer<T*> : std::true_type {};
template <typename T> struct IsStringMap : std::false_type {};
template <typename T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}
}  // namespace internal

// Writes one value by its type (see the file comment).
template <typename T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (JsonWritable<T>) {
    WriteJson(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.Json(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (internal::IsOptional<T>::value || internal::IsPointer<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (internal::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      WriteValue(w, x);
    }
    w.EndObject();
  } else if constexpr (internal::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) WriteValue(w, static_cast<const typename T::value_type&>(x));
    w.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it a WriteJson");
  }
}

// Writes a record's members in the order given.
template <typename... T>
void WriteObject(JsonWriter& w, const FieldRef<T>&... fields) {
  w.BeginObject();
  [[maybe_unused]] auto one = [&w](const auto& f) {
    if (f.presence == Presence::OmitEmpty && internal::isEmpty(f.value)) return;
    w.Key(f.key);
    WriteValue(w, f.value);
  };
  (one(fields), ...);
  w.EndObject();
}

}  // namespace vrelkit
