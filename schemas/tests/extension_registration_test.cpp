// The agent's records register as extensions of the component records although
// this program names neither them nor their files: linking the schema library
// is enough for a parse to know them and for a text dump to name them.

#include "protoc_encode.hpp"
#include "schemas/application.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

namespace gp = google::protobuf;

TEST(ExtensionRegistration, AppConfigCarriesTheAgentConfiguration) {
  const std::string bytes = schema_test::protoc_encode(
      "zv.AppConfig", R"pb(app: APP_QEAGENT [zv.qeagent_config] { log_level: LOG_LEVEL_INFO debug_ipc: true })pb",
      "qeagent_config.proto");
  zv::AppConfig config;
  ASSERT_TRUE(config.ParseFromString(bytes));
  EXPECT_TRUE(config.GetReflection()->GetUnknownFields(config).empty());
  const auto* extension = gp::DescriptorPool::generated_pool()->FindExtensionByName("zv.qeagent_config");
  ASSERT_NE(extension, nullptr);
  EXPECT_TRUE(config.GetReflection()->HasField(config, extension));

  std::string text;
  ASSERT_TRUE(gp::TextFormat::PrintToString(config, &text));
  EXPECT_NE(text.find("[zv.qeagent_config] {"), std::string::npos) << text;
  EXPECT_NE(text.find("log_level: LOG_LEVEL_INFO"), std::string::npos) << text;
  EXPECT_EQ(config.SerializeAsString(), bytes);
}

TEST(ExtensionRegistration, AppInfoCarriesTheAgentInfo) {
  const std::string bytes = schema_test::protoc_encode(
      "zv.AppInfo",
      R"pb(app: APP_QEAGENT pid: 42 [zv.qeagent_info] { config_mode: CONFIG_MODE_FALLBACK pending_on_server: "s" })pb",
      "qeagent_appinfo.proto");
  zv::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(bytes));
  EXPECT_TRUE(info.GetReflection()->GetUnknownFields(info).empty());
  const std::string text = info.ShortDebugString();
  EXPECT_NE(text.find("[zv.qeagent_info] { pending_on_server: \"s\" config_mode: CONFIG_MODE_FALLBACK }"),
            std::string::npos)
      << text;
}

// The extension's own required field is checked with the enclosing record.
TEST(ExtensionRegistration, IncompleteExtensionFailsTheRecord) {
  const std::string bytes = schema_test::protoc_encode("zv.AppInfo", R"pb(app: APP_QEAGENT pid: 1)pb") +
                            std::string("\x2a\x00", 2);  // field 5, empty: no config_mode
  zv::AppInfo info;
  EXPECT_FALSE(info.ParseFromString(bytes));
}

}  // namespace
