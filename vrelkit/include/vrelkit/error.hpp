// Error values.
//
// Expected failures are returned as values beside results, as the peers of this library do: an
// operation returns an `Error` (empty on success) or a `Result<T>` holding the value and the error.
// The text of an error is the exact text that callers log or compare, so it is kept verbatim.
//
//   vrelkit::Result<Address> r = NewAddressFromString(topic);
//   if (r.err) { spdlog::error("bad topic: {}", r.err.Text()); return; }
//
// Thread-safety: plain values; copy freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vrelkit {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)) {}

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // True when an error is held.
  explicit operator bool() const { return text_.has_value(); }
  bool Ok() const { return !text_.has_value(); }
  // The error text; empty when there is no error.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> text_;
};

// A value and an error. On error the value is whatever the operation documents (usually its zero value).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// `text` in double quotes, as an error quotes the input it refuses: '"' and '\' escaped, "\n", "\r"
// and "\t", every other control byte and every byte that is not part of a valid UTF-8 character as
// "\xNN"; the rest as it is. Safe on any bytes (fmt's "{:?}" asserts on some).
std::string QuoteText(std::string_view text);

}  // namespace vrelkit

template <>
struct fmt::formatter<vrelkit::Error> : fmt::formatter<std::string_view> {
  auto format(const vrelkit::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
