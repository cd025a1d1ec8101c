// The compiled schema descriptors against the transcribed schema tables: every
// file, message, field, enum value and option as the other programs expect.

#include "descriptor_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace schema_tables;

const schema_set& shared_schemas() {
  static const schema_set set{
      .files =
          {
              {"annotation.proto", {"google/protobuf/descriptor.proto"}},
              {"error.proto", {"annotation.proto"}},
              {"application.proto", {"annotation.proto", "error.proto"}},
              {"lexmap.proto", {}},
              {"action.proto", {"annotation.proto"}},
              {"config_mode.proto", {"annotation.proto"}},
              {"qeskan_comment.proto", {}},
              {"log.proto", {"annotation.proto"}},
              {"socket.proto", {}},
              {"network.proto", {}},
              {"pair.proto", {}},
              {"connection_match.proto", {}},
              {"protocol.proto", {}},
              {"dnsxl.proto", {}},
              {"url_category.proto", {"annotation.proto"}},
              {"list.proto",
               {"annotation.proto", "network.proto", "scan_report.proto", "socket.proto", "url_category.proto",
                "protocol.proto", "pair.proto", "connection_match.proto", "dnsxl.proto"}},
              {"scan_report.proto", {"annotation.proto"}},
          },
      .fields = fields,
      .enums = enums,
      .extensions = extensions,
      // Fields whose default is declared in the schema; all others take protobuf's.
      .declared_defaults = {"zv.ScanReport.cured", "zv.ScanReport.cured_by_deletion", "zv.ScanReport.boot"},
      .field_hints = {{"zv.PathList.path", zv::HINT_ABSPATH}},
      .extensible_records = {"zv.AppInfo", "zv.AppStat", "zv.AppConfig"},
      .message_options = {},
      .empty_messages = {},
  };
  return set;
}

TEST(SchemaDescriptor, FilesHavePackageSyntaxOptionAndImports) { check_files(shared_schemas()); }

TEST(SchemaDescriptor, FieldsMatchTables) { check_fields(shared_schemas()); }

TEST(SchemaDescriptor, EnumValuesMatchTablesInDeclarationOrder) { check_enum_values(shared_schemas()); }

TEST(SchemaDescriptor, EveryMessageAndEnumOfTheFilesIsTabled) { check_everything_tabled(shared_schemas()); }

TEST(SchemaDescriptor, AnnotationExtensions) {
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("annotation.proto")->message_type_count(), 0);
  check_extensions(shared_schemas());
}

}  // namespace
