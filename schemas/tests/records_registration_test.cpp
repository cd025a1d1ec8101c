// The component records register as extensions of the application and
// statistics records although this program names neither them nor their
// files: linking the schema library is enough for a parse to fill them and
// for the link's text dump to name them.

#include "protoc_encode.hpp"
#include "wire_cases.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace {

namespace gp = google::protobuf;

struct registration_case {
  const char* type;       // the extended record
  const char* extension;
  const char* file;       // the file that declares it
  const char* text;       // the record, in text format
};

const registration_case registrations[] = {
    {"zv.AppInfo", "zv.root_info", "root_appinfo.proto",
     R"pb(app: APP_CONFIGD pid: 1 [zv.root_info] {
            installed_app { app: APP_LUMBRA exe_path: "/usr/sbin/lumbra.real" install_time: 1 ini_section: "Lumbra" }
            runlist: APP_LUMBRA config_mode: CONFIG_MODE_FALLBACK })pb"},
    {"zv.AppInfo", "zv.kv_info", "kv_appinfo.proto",
     R"pb(app: APP_KORVEL pid: 2 [zv.kv_info] { core_engine_version: "7.1.2" core_fingerprint: "\x01" })pb"},
    {"zv.AppInfo", "zv.talvid_info", "talvid_appinfo.proto",
     R"pb(app: APP_TALVID pid: 3 [zv.talvid_info] { engine_qe_id: "engine-1" kv_adaptor_info {} })pb"},
    {"zv.AppInfo", "zv.lotus_info", "lotus_appinfo.proto",
     R"pb(app: APP_LOTUS pid: 4 [zv.lotus_info] { admin_url: "https://lotus.example/admin" })pb"},
    {"zv.AppInfo", "zv.generic_info", "generic_appinfo.proto",
     R"pb(app: APP_GENERIC pid: 5 [zv.generic_info] { exe_path: "/opt/x" uid: 1000 })pb"},
    {"zv.AppInfo", "zv.session_info", "session_appinfo.proto",
     R"pb(app: APP_LINUX_SESSION pid: 6 [zv.session_info] { fork { pid: 60 } })pb"},
    {"zv.AppStat", "zv.lumbra_stat", "lumbra_appstat.proto",
     R"pb(app: APP_LUMBRA pid: 7 [zv.lumbra_stat] { clients { base: 1 in: 2 out: 3 } })pb"},
    {"zv.AppStat", "zv.sarvel_appstat", "sarvel_appstat.proto",
     R"pb(app: APP_SARVEL pid: 8 [zv.sarvel_appstat] { peer_in { endpoint: "10.0.0.1:25"
            scan { scanned_files: 1 scanned_bytes: 2 bytes_received: 3 bytes_sent: 4 } } })pb"},
};

TEST(RecordsRegistration, EveryExtensionRegistersAndFillsItsRecord) {
  for (const auto& c : registrations) {
    SCOPED_TRACE(c.extension);
    const auto* ext = gp::DescriptorPool::generated_pool()->FindExtensionByName(c.extension);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), c.type);
    const std::string bytes = schema_test::protoc_encode(c.type, c.text, c.file);
    auto record = schema_test::make(c.type);
    ASSERT_TRUE(record->ParseFromString(bytes));
    const auto* reflection = record->GetReflection();
    EXPECT_TRUE(reflection->GetUnknownFields(*record).empty());
    EXPECT_TRUE(reflection->HasField(*record, ext));
    EXPECT_EQ(record->SerializeAsString(), bytes);
    // The link's debug dump names the extension.
    std::string text;
    ASSERT_TRUE(gp::TextFormat::PrintToString(*record, &text));
    EXPECT_NE(text.find(std::string("[") + c.extension + "] {"), std::string::npos) << text;
  }
}

}  // namespace
