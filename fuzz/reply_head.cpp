// The head of an HTTP reply, as the company and the registry send it: the input is fed line by line
// (each line with its "\n") as libcurl hands a head over. Whatever comes, the status is a number of at
// most three digits, the texts kept have no blanks around them, and the error text made of the
// status and reason holds no control character and stays short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dudevazar/welto_http.hpp"
#include "http/reply_head.hpp"

namespace {

bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quelvar::http::internal::ReplyHead head;
  while (!in.empty()) {
    const std::size_t end = in.find('\n');
    const std::size_t len = end == std::string_view::npos ? in.size() : end + 1;
    quelvar::http::internal::ReadHeadLine(head, in.substr(0, len));
    in.remove_prefix(len);
  }
  if (head.status < 0 || head.status > 999 || !trimmed(head.reason)) __builtin_trap();
  for (const auto& [name, value] : head.fields) {
    if (!trimmed(name) || !trimmed(value)) __builtin_trap();
  }
  const std::string text = quelvar::dudevazar::StatusText(head.status, head.reason);
  if (text.empty() || text.size() > 104) __builtin_trap();
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
