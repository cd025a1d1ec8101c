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
                "keyinfo.proto"}},
              {"qeagent_client_ipc.proto", {"annotation.proto", "error.proto", "message.proto"}, "qe", "QEa"},
              {"kv_appstat.proto", {"application.proto", "scan_report.proto"}},
          },
      .fields = local_links::fields,
      .enums = local_links::enums,
      .extensions = local_links::extensions,
      .declared_defaults = {},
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
