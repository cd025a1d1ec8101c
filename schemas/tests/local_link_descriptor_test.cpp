// The compiled descriptors of the local link schemas against their transcribed
// schema tables.

#include <gtest/gtest.h>

#include "descriptor_checks.hpp"
#include "local_link_tables.hpp"

namespace {

using namespace schema_tables;
namespace gp = google::protobuf;

const schema_set& local_link_schemas() {
  static const schema_set set{
      .files =
          {
              {"configd_qeagent_ipc.proto",
               {"application.proto", "error.proto", "qeagent_appinfo.proto", "qeagent_config.proto",
                "qeconnection.proto", "incident.proto", "install.proto", "lexmap.proto", "threat.proto", "update.proto",
                "keyinfo.proto"},
               "zv",
               "ZRV",
               {"QEAgent2ConfigdMessage", "Configd2QEAgentMessage"}},
              {"qeagent_client_ipc.proto",
               {"annotation.proto", "error.proto", "message.proto"},
               "qe",
               "QEa",
               {"Notification", "NotificationSorting", "NotificationFilter", "ClientMessage", "ServerMessage"}},
              {"kv_appstat.proto",
               {"application.proto", "scan_report.proto"},
               "zv",
               "ZRV",
               {"KVQueueStat", "KVError", "KVClientStat", "KVAppStat"}},
              {"lumbra_client_ipc.proto",
               {"action.proto", "application.proto", "disk.proto", "error.proto", "file.proto", "quarantine.proto",
                "scan_report.proto"},
               "lm",
               "Lum",
               {"ActionSet", "ScanRequest", "ScanInfoOptions", "ScanDetails", "ScanProgress", "ScanResult",
                "ScanInfoReport", "ScanInfo", "FlowOptions", "FlowPath", "ProxyOptions", "Handlers", "DirEntry",
                "QEntryId", "ClientMessage", "ServerMessage"}},
          },
      .fields = local_links::fields,
      .enums = local_links::enums,
      .extensions = local_links::extensions,
      // Only defaults that differ from protobuf's are declared.
      .declared_defaults = {"lm.ActionSet.on_known_virus",
                            "lm.ActionSet.on_incurable",
                            "lm.ActionSet.on_suspicious",
                            "lm.ActionSet.on_adware",
                            "lm.ActionSet.on_dialers",
                            "lm.ActionSet.on_jokes",
                            "lm.ActionSet.on_riskware",
                            "lm.ActionSet.on_hacktools",
                            "lm.ScanRequest.max_size_to_scan",
                            "lm.ScanRequest.heuristic_analysis",
                            "lm.ScanRequest.packer_max_level",
                            "lm.ScanRequest.archive_max_level",
                            "lm.ScanRequest.mail_max_level",
                            "lm.ScanRequest.container_max_level",
                            "lm.ScanRequest.max_compression_ratio",
                            "lm.ScanRequest.max_size_to_extract",
                            "lm.FlowOptions.scan_timeout_ms",
                            "lm.FlowOptions.heuristic_analysis",
                            "lm.FlowOptions.packer_max_level",
                            "lm.FlowOptions.mail_max_level",
                            "lm.FlowOptions.container_max_level",
                            "lm.FlowOptions.max_compression_ratio",
                            "lm.ProxyOptions.scan_timeout_ms",
                            "lm.ProxyOptions.heuristic_analysis",
                            "lm.ProxyOptions.packer_max_level",
                            "lm.ProxyOptions.mail_max_level",
                            "lm.ProxyOptions.container_max_level",
                            "lm.ProxyOptions.max_compression_ratio"},
      .field_hints = {},
      .extensible_records = {},
      .message_options = {},
      .empty_messages = {},
  };
  return set;
}

TEST(LocalLinkDescriptor, FilesHavePackageSyntaxOptionAndImports) { check_files(local_link_schemas()); }

TEST(LocalLinkDescriptor, FieldsMatchTables) { check_fields(local_link_schemas()); }

TEST(LocalLinkDescriptor, EnumValuesMatchTablesInDeclarationOrder) { check_enum_values(local_link_schemas()); }

TEST(LocalLinkDescriptor, EveryMessageAndEnumOfTheFilesIsTabled) { check_everything_tabled(local_link_schemas()); }

TEST(LocalLinkDescriptor, EngineStatisticsExtendTheComponentStatistics) { check_extensions(local_link_schemas()); }

// The scanning service's top-level enum follows the messages; the nested ones
// sit in their messages.
TEST(LocalLinkDescriptor, ScanningServiceEnumsInFileOrder) {
  const auto* file = gp::DescriptorPool::generated_pool()->FindFileByName("lumbra_client_ipc.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "ScanState");
  EXPECT_EQ(file->FindMessageTypeByName("DirEntry")->enum_type(0)->name(), "Type");
  EXPECT_EQ(file->FindMessageTypeByName("ClientMessage")->enum_type(0)->name(), "ClientMessageTag");
  EXPECT_EQ(file->FindMessageTypeByName("ServerMessage")->enum_type(0)->name(), "ServerMessageTag");
  EXPECT_EQ(file->FindMessageTypeByName("ClientMessage")->enum_type(0)->value_count(), 30);
  EXPECT_EQ(file->FindMessageTypeByName("ServerMessage")->enum_type(0)->value_count(), 30);
}

TEST(LocalLinkDescriptor, AgentMessageReservesFieldThirteen) {
  const auto* message = gp::DescriptorPool::generated_pool()->FindMessageTypeByName("zv.QEAgent2ConfigdMessage");
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->reserved_range_count(), 1);
  EXPECT_EQ(message->reserved_range(0)->start, 13);
  EXPECT_EQ(message->reserved_range(0)->end, 14);  // exclusive
  EXPECT_EQ(message->reserved_name_count(), 0);
}

// Each file sets only its class-prefix option, so the generated code keeps full
// descriptors and reflection.
TEST(LocalLinkDescriptor, FilesSetNoOtherOption) {
  for (const auto& row : local_link_schemas().files) {
    gp::FileOptions options = gp::DescriptorPool::generated_pool()->FindFileByName(row.name)->options();
    options.clear_objc_class_prefix();
    EXPECT_EQ(options.ByteSizeLong(), 0u) << row.name;
  }
}

}  // namespace
