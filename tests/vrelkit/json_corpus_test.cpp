// Every file of the public JSON parser test corpus, fed to the envelope decoder as a whole payload and
// as the "val" of each value type. Under the sanitizer build this is the check that no input makes the
// decoder crash or read out of bounds.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vrelkit/message.hpp"

namespace vrelkit {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpusFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(QUELVAR_TEST_DATA) / "json-test-suite" / "test_parsing")) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void decodeAndWriteBack(std::string_view payload) {
  auto r = NewMessageFromBytes(payload);
  if (!r.value) {
    EXPECT_TRUE(r.err);
    return;
  }
  (void)r.value->SerializeToJson();
  nlohmann::json j;
  (void)r.value->GetObjectValue(j);
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

TEST(JsonCorpus, EveryFileAsPayloadAndAsValue) {
  const auto files = corpusFiles();
  ASSERT_GT(files.size(), 300u);
  const char* types[] = {"string", "bin", "int", "float", "bool", "object", "int_map", "str_map", "bool_map",
                         "float_map", "int_array", "str_array", "bool_array", "float_array"};
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string content = readFile(f);
    decodeAndWriteBack(content);
    auto shared = std::make_shared<const std::string>(content);
    auto r = NewMessageFromBytes(shared);
    if (r.value) (void)r.value->SerializeToJson();
    for (const char* t : types) {
      decodeAndWriteBack(std::string(R"({"type":"t","val_t":")") + t + R"(","val":)" + content + "}");
      decodeAndWriteBack(std::string(R"({"val_t":")") + t + R"(","props":)" + content + R"(,"val":)" + content);
    }
  }
}

// A well-formed value of any shape comes back byte for byte as the "object" value; as a whole payload it
// is never taken for broken input (a message comes back, with a look-up error where it is no envelope).
TEST(JsonCorpus, AcceptedFilesRoundTripAsObjectValue) {
  for (const auto& f : corpusFiles()) {
    if (!f.filename().string().starts_with("y_")) continue;
    SCOPED_TRACE(f.filename().string());
    const std::string content = readFile(f);
    EXPECT_TRUE(NewMessageFromBytes(content).value);
    const std::string_view val = trim(content);
    auto r = NewMessageFromBytes(R"({"val_t":"object","val":)" + content + "}");
    ASSERT_TRUE(r.value);
    EXPECT_FALSE(r.err) << r.err.Text();
    auto out = r.value->SerializeToJson();
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.value, std::string(R"({"type":"","serv":"","val_t":"object","val":)") + std::string(val) +
                             R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
  }
}

}  // namespace
}  // namespace vrelkit
