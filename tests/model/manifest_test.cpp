/*
 * Checks how manifest records are written as JSON, how a template is decoded, and what a failed
 * load returns and logs. The record tests compare exact bytes, since member order and the
 * difference between null and empty are part of the format. The load tests use small broken files
 * in a temporary directory, and then the shipped template, whose cross-references between blocks,
 * configs and buttons are followed.
 */
#include "model/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"

namespace quelvar::model {
namespace {

namespace fs = std::filesystem;
using quelvar::testing::LogCapture;

// Accepts any record type that vrelkit::ToJson can write. It uses EXPECT because ASSERT returns
// without a value and does not compile in a function that returns one.
std::string bytes(const auto& record) {
  auto r = vrelkit::ToJson(record);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

TEST(ManifestRecordsTest, FreshRecordsWriteEveryMember) {
  EXPECT_EQ(bytes(ButtonActionResponse{}), R"({"op":"","op_status":"","next":"","error_code":"","error_text":""})");
  // Unset lists and free-form members come out as null, unset texts as "", and nested records are
  // written in full.
  EXPECT_EQ(bytes(Manifest{}),
            R"({"configs":null,"ui_blocks":null,"ui_buttons":null,"auth":{"type":"","code_grant_login_page_url":"",)"
            R"("redirect_url":"","client_id":"","secret":"","partner_id":"","auth_endpoint":""},"init_flow":null,)"
            R"("services":null,"app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"",)"
            R"("last_error_code":""},"config_state":null})");
  EXPECT_EQ(bytes(ConfigReport{"ok", AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}}),
            R"({"op_status":"ok","app_state":{"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED",)"
            R"("auth":"AUTHENTICATED","last_error_text":"","last_error_code":""}})");
}

// What comes in goes out: members in declared order, "any" members as they were with their keys sorted,
// a template without "app_state" written with six empty texts.
TEST(ManifestRecordsTest, DecodedTemplateIsWrittenBackInDeclaredOrder) {
  // The input gives its members out of order and includes two unknown keys, "extra" and "unknown".
  // Both must be missing from the output, and members that were left out must appear with their
  // empty values.
  Manifest m;
  ASSERT_FALSE(DecodeManifest(R"({"services":[{"interfaces":[{"ver":"1","intf_t":"cmd.x"}],"name":"s"}],
      "configs":[{"val":{"default":5},"id":"n","ui":{"select":{"z":[1,{"b":true,"a":null}],"a":"<&>"}},"extra":1}],
      "ui_buttons":[{"id":"b","req":{"intf_t":"cmd.quelvar.activate","serv":"quelvar"}}],
      "ui_blocks":[{"id":"settings","text":{"no":"nei","en":"yes"},"buttons":["b"]}],
      "init_flow":["config"],"unknown":{"x":1}})",
                              m));
  EXPECT_EQ(bytes(m),
            R"({"configs":[{"id":"n","label":null,"val_t":"","ui":{"type":"","select":{"a":"\u003c\u0026\u003e",)"
            R"("z":[1,{"a":null,"b":true}]}},"val":{"default":5},"is_required":false,"config_point":"","hidden":false}],)"
            R"("ui_blocks":[{"id":"settings","header":null,"text":{"en":"yes","no":"nei"},"configs":null,)"
            R"("buttons":["b"],"footer":null,"hidden":false}],"ui_buttons":[{"id":"b","label":null,)"
            R"("req":{"serv":"quelvar","intf_t":"cmd.quelvar.activate","val":""},"hidden":false}],)"
            R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"","secret":"",)"
            R"("partner_id":"","auth_endpoint":""},"init_flow":["config"],"services":[{"name":"s","alias":"",)"
            R"("address":"","interfaces":[{"intf_t":"cmd.x","msg_t":"","val_t":"","ver":"1"}]}],)"
            R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"","last_error_code":""},)"
            R"("config_state":null})");

  // Absent keys leave what is there; null empties a list and leaves a text.
  ASSERT_FALSE(DecodeManifest(R"({"configs":null,"auth":{"type":"none"},"init_flow":null,"app_state":{"app":null}})", m));
  EXPECT_FALSE(m.Configs);
  EXPECT_FALSE(m.InitFlow);
  // "ui_blocks" was absent from the second text, so the blocks of the first decode are still
  // there, whereas the lists given as null are gone.
  ASSERT_TRUE(m.UIBlocks);
  EXPECT_EQ(m.Auth.Type, "none");

  // A record set in "config_state" is written as it is, in its own order.
  m.ConfigState.Record = R"({"z":1,"a":2})";
  // Here "z" stays ahead of "a", unlike the keys of a decoded free-form member, which come out
  // sorted.
  EXPECT_NE(bytes(m).find(R"("config_state":{"z":1,"a":2}})"), std::string::npos);
}

TEST(ManifestLoadTest, BadFilesGiveTheirLineAndTheError) {
  quelvar::testing::TempDir dir("manifest");
  // 100 nested arrays inside the outer object exceed the limit of 64 levels. The brackets are
  // balanced, so the text is valid JSON and is refused for its depth alone.
  std::string deep(100, '[');
  deep = R"({"config_state":)" + deep + std::string(100, ']') + "}";
  // A file that cannot be opened and one that cannot be decoded are logged with different lines.
  // Errors within the content name the path to the value, such as "ui_buttons[0].req.val".
  struct Case {
    const char* name;
    std::string content;  // "" for no file
    const char* line;
    const char* error;  // part of the error
  } cases[] = {
      {"missing", "", "<manifest> Can't open manifest file.", "no such file or directory"},
      {"not JSON", "<html>", "<FlMan> Can't unmarshal manifest file.", "parse error"},
      {"not an object", "[1]", "<FlMan> Can't unmarshal manifest file.", "an array where an object is expected"},
      {"text where a list is", R"({"configs":"x"})", "<FlMan> Can't unmarshal manifest file.",
       "\"configs\": a string where an array is expected"},
      {"number where a text is", R"({"ui_buttons":[{"req":{"val":1}}]})", "<FlMan> Can't unmarshal manifest file.",
       "\"ui_buttons[0].req.val\": a number where a string is expected"},
      {"label of numbers", R"({"ui_blocks":[{"text":{"en":1}}]})", "<FlMan> Can't unmarshal manifest file.",
       "\"ui_blocks[0].text.en\""},
      {"flag as text", R"({"configs":[{"hidden":"yes"}]})", "<FlMan> Can't unmarshal manifest file.",
       "a string where a boolean is expected"},
      {"nested too deep", deep, "<FlMan> Can't unmarshal manifest file.", "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name. For "missing" nothing is written, so the path points to
    // no file.
    const fs::path path = dir.Path() / (std::string(c.name) + ".json");
    if (!c.content.empty()) dir.WriteFile(path.filename().string(), c.content);
    LogCapture log;
    Manifest m;
    // A marker to show that a load which finds no file leaves the record as it was.
    m.Auth.Type = "kept";
    auto err = m.LoadFromFile(path.string());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    // The debug line is expected in every case, the missing file included, so it has to be logged
    // before the file is opened.
    EXPECT_EQ(log->Count(spdlog::level::debug, "<manifest> Loading flow from file : " + path.string()), 1);
    EXPECT_EQ(log->Count(spdlog::level::err, c.line), 1);
    if (c.content.empty()) {
      EXPECT_EQ(m.Auth.Type, "kept");
    }
  }
}

// The shipped template: loads, and every text a screen shows is there in English and Norwegian.
TEST(ManifestLoadTest, ShippedTemplateIsCompleteInBothLanguages) {
  Manifest m;
  ASSERT_FALSE(m.LoadFromFile(QUELVAR_SOURCE_DIR "/defaults/app-manifest.json"));
  // ASSERT returns from this lambda alone and so keeps an unset label from being dereferenced,
  // while the caller goes on to the next one. Exactly two entries are allowed, which rules out an
  // extra language.
  auto bothLanguages = [](const MultilingualLabel& l, const std::string& what) {
    ASSERT_TRUE(l) << what;
    EXPECT_EQ(l->size(), 2u) << what;
    EXPECT_FALSE(l->at("en").empty()) << what;
    EXPECT_FALSE(l->at("no").empty()) << what;
  };
  std::set<std::string> configs, buttons, blocks;
  // The lists are optional and are dereferenced below, so the test stops here if one is absent.
  ASSERT_TRUE(m.Configs && m.UIBlocks && m.UIButtons && m.Services && m.InitFlow);
  for (const auto& c : *m.Configs) {
    bothLanguages(c.Label, c.ID);
    configs.insert(c.ID);
  }
  EXPECT_EQ(configs, (std::set<std::string>{"meter_id", "provider_id", "lat", "lon", "installer_id", "flex_code",
                                             "max_flex", "flex_devices", "available_times"}));
  for (const auto& b : *m.UIBlocks) {
    bothLanguages(b.Header, b.ID);
    bothLanguages(b.Text, b.ID);
    bothLanguages(b.Footer, b.ID);
    blocks.insert(b.ID);
    // Each config a block refers to must exist, which is why the configs are collected before the
    // blocks are visited. A block without a list is treated as having an empty one.
    for (const auto& id : b.Configs.value_or(std::vector<std::string>{})) EXPECT_TRUE(configs.contains(id)) << id;
  }
  EXPECT_EQ(blocks, (std::set<std::string>{"settings", "actions"}));
  std::set<std::string> commands;
  // The ids are what blocks refer to and the interface names are the commands sent, so the two
  // sets are gathered and compared separately.
  for (const auto& b : *m.UIButtons) {
    bothLanguages(b.Label, b.ID);
    buttons.insert(b.ID);
    EXPECT_EQ(b.Req.Serv, "quelvar");
    commands.insert(b.Req.IntfT);
  }
  EXPECT_EQ(buttons, (std::set<std::string>{"activation", "deactivate", "dispatch", "reconnect"}));
  EXPECT_EQ(commands, (std::set<std::string>{"cmd.quelvar.activate", "cmd.quelvar.deactivate", "cmd.quelvar.dispatch",
                                              "cmd.quelvar.reconnect"}));
  // A second pass over the blocks, since the button ids they refer to are complete only after the
  // loop above.
  for (const auto& b : *m.UIBlocks) {
    for (const auto& id : b.Buttons.value_or(std::vector<std::string>{})) EXPECT_TRUE(buttons.contains(id)) << id;
  }
}

}  // namespace
}  // namespace quelvar::model
