/*
 * Builds JSON text by appending to one string, with commas placed automatically. The value methods
 * first call separate(), which decides on a comma from the state of the innermost open container,
 * and then append their text. Strings and doubles go through two free functions that can also be
 * used without a writer. A double that JSON cannot express does not stop the writing: the first
 * such error is kept and comes out of Finish in place of the text.
 */
#include "vrelkit/json_writer.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vrelkit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they are: controls, quote, backslash, < > &, and all non-ASCII
// (checked as UTF-8). A table, as this runs for every byte of every string written.
constexpr std::array<bool, 256> kAttention = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

bool needsAttention(unsigned char c) { return kAttention[c]; }

// Length of the valid UTF-8 sequence at s[i] (2..4), or 0 when the byte does not start one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t validSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = b(0);
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

}  // namespace

// Appends s in quotes. Bytes that need no change are gathered into runs and copied together; start
// marks where the pending run begins, and a replaced character first flushes that run.
void AppendJsonString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !needsAttention(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) {
    // Nothing to escape, the usual case: one copy.
    const size_t old = out.size();
    out.resize(old + s.size() + 2);
    char* d = out.data() + old;
    d[0] = '"';
    if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    return;
  }
  out += '"';
  size_t start = 0;  // start of the run not yet copied
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needsAttention(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = validSequence(s, i);
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw, but older
      // JavaScript treats them as line ends inside string literals, so they are escaped.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(s.data() + start, i - start);
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
        start = i;
      } else if (n == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd");
        // Skip a single byte, as the next one may start a valid character. A sequence cut short
        // after two bytes therefore gives two replacement characters.
        i += 1;
        start = i;
      } else {
        // A valid character stays in the pending run and is copied with it later.
        i += n;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: appendUnicodeEscape(out, c); break;  // other controls, < > &
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Appends v in the shortest form that reads back to the same value. For NaN and the infinities out
// is left untouched, so the caller can put something else there.
Error AppendJsonDouble(std::string& out, double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Zero has to leave here: trimming zeros below would strip its digits to nothing, and d[0] would
  // have no digit to give.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return {};
  }
  // fmt gives the shortest round-trip digits in its own layout; take the digits and the decimal
  // exponent from it and lay them out ourselves.
  char buf[64];
  // The sign is left out here and written separately further down, so the scan meets just digits,
  // a point and an exponent.
  char* end = fmt::format_to(buf, "{}", std::fabs(v));
  *end = 0;  // the exponent is read with atoi
  char digits[32];
  int nd = 0;
  int point = -1;  // number of digits before the decimal point
  int exp10 = 0;
  for (char* p = buf; p < end; ++p) {
    if (*p >= '0' && *p <= '9') {
      if (nd < static_cast<int>(sizeof digits)) digits[nd++] = *p;
    } else if (*p == '.') {
      point = nd;
    } else if (*p == 'e' || *p == 'E') {
      exp10 = std::atoi(p + 1);
      break;
    }
  }
  // No point was printed, so it stands after the last digit.
  if (point < 0) point = nd;
  int lead = 0;
  while (lead < nd && digits[lead] == '0') ++lead;
  int last = nd;
  while (last > lead && digits[last - 1] == '0') --last;
  const char* d = digits + lead;
  const int n = last - lead;
  // For 0.00125 the digits are 000125 with point 1 and lead 3, so k is -2 and the value is 0.125 ×
  // 10^-2. For 1500, trimming leaves 15 and k is 4, so two zeros are put back.
  const int k = point - lead + exp10;  // value = 0.d × 10^k

  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    if (k <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-k), '0');
      out.append(d, static_cast<size_t>(n));
    } else if (k < n) {
      out.append(d, static_cast<size_t>(k));
      out += '.';
      out.append(d + k, static_cast<size_t>(n - k));
    } else {
      out.append(d, static_cast<size_t>(n));
      out.append(static_cast<size_t>(k - n), '0');
    }
  } else {
    out += d[0];
    if (n > 1) {
      out += '.';
      out.append(d + 1, static_cast<size_t>(n - 1));
    }
    // The exponent form has one digit before the point where k assumes none, hence the minus one.
    // The exponent is not padded: 2.5e-7, not 2.5e-07.
    const int e = k - 1;
    fmt::format_to(std::back_inserter(out), "e{}{}", e < 0 ? '-' : '+', e < 0 ? -e : e);
  }
  return {};
}

// Must run once before a key or value is appended. It writes a comma if the current container
// already has an element, and marks it as having one. A value right after its key takes no comma,
// and neither does a value at the top level.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (depth_ <= 64) {
    // The first 64 levels keep their "has an element" flag as a bit, level 1 in bit 0; deeper
    // levels use the deeper_ stack.
    const uint64_t bit = uint64_t{1} << (depth_ - 1);
    if (hasElement_ & bit) out_ += ',';
    hasElement_ |= bit;
  } else {
    if (deeper_.back()) out_ += ',';
    deeper_.back() = true;
  }
}

void JsonWriter::open() {
  ++depth_;
  if (depth_ <= 64) {
    // An earlier container at the same depth may have left this bit set, which would put a comma
    // before the first element.
    hasElement_ &= ~(uint64_t{1} << (depth_ - 1));
  } else {
    deeper_.push_back(false);
  }
}

void JsonWriter::close() {
  // Keeps depth_ from dropping below zero when there is no open container to leave.
  if (depth_ == 0) return;
  if (depth_ > 64) deeper_.pop_back();
  --depth_;
}

void JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  open();
}

void JsonWriter::EndObject() {
  out_ += '}';
  close();
}

void JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  open();
}

void JsonWriter::EndArray() {
  out_ += ']';
  close();
}

// The comma belongs before the key, so afterKey_ tells the next separate() to write none before
// the value.
void JsonWriter::Key(std::string_view key) {
  separate();
  AppendJsonString(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Uint(uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Double(double v) {
  separate();
  if (Error err = AppendJsonDouble(out_, v)) {
    // Later errors are dropped in favour of the first. The null keeps the member complete, so
    // writing can go on.
    if (err_.Ok()) err_ = std::move(err);
    out_.append("null");
  }
}

void JsonWriter::Bool(bool v) {
  separate();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  separate();
  out_.append("null");
}

// Copies json in without checking or escaping it, so the caller must pass exactly one complete
// JSON value.
void JsonWriter::Raw(std::string_view json) {
  separate();
  out_.append(json);
}

// Walks the tree through the writer's own methods, so strings get the same escaping and numbers
// the same layout as elsewhere. It calls itself once per child, so stack use grows with the
// nesting depth.
void JsonWriter::Json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      BeginObject();
      for (const auto& [k, x] : v.items()) {
        Key(k);
        Json(x);
      }
      EndObject();
      break;
    case T::array:
      BeginArray();
      for (const auto& x : v) Json(x);
      EndArray();
      break;
    case T::string: String(v.get_ref<const std::string&>()); break;
    case T::boolean: Bool(v.get<bool>()); break;
    case T::number_integer: Int(v.get<int64_t>()); break;
    case T::number_unsigned: Uint(v.get<uint64_t>()); break;
    case T::number_float: Double(v.get<double>()); break;
    default: Null(); break;  // null, binary, discarded
  }
}

// Callable on an rvalue, as the text is moved out and the writer is spent. The caller must have
// closed its containers; that is not checked here.
Result<std::string> JsonWriter::Finish() && {
  if (err_) return {{}, err_};
  return {std::move(out_), {}};
}

}  // namespace vrelkit
