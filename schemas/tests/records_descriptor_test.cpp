// The compiled descriptors of the component records, component statistics,
// quarantine entries, filtering rules, packet marks and queue numbers against
// their transcribed schema tables.

#include "descriptor_checks.hpp"
#include "records_tables.hpp"
#include "schemas/application.pb.h"

#include <gtest/gtest.h>

namespace {

using namespace schema_tables;

const schema_set& record_schemas() {
  static const schema_set set{
      .files =
          {
              {"root_appinfo.proto", {"application.proto", "config_mode.proto", "uuid.proto"}},
              {"kv_appinfo.proto", {"application.proto", "error.proto"}},
              {"talvid_appinfo.proto", {"application.proto", "kv_appinfo.proto"}},
              {"lotus_appinfo.proto", {"application.proto"}},
              {"generic_appinfo.proto", {"application.proto"}},
              {"session_appinfo.proto", {"application.proto"}},
              {"lumbra_appstat.proto", {"application.proto", "scan_report.proto"}},
              {"sarvel_appstat.proto", {"application.proto", "scan_report.proto"}},
              {"quarantine.proto",
               {"action.proto", "application.proto", "error.proto", "file.proto", "scan_report.proto",
                "remote_user.proto"}},
              {"rules.proto",
               {"annotation.proto", "list.proto", "protocol.proto", "scan_report.proto", "socket.proto",
                "dnsxl.proto"}},
              {"fwmark.proto", {}},
              {"nfqueue.proto", {}},
          },
      .fields = records::fields,
      .enums = records::enums,
      .extensions = records::extensions,
      .declared_defaults = {"zv.RuleCondition.negative"},
      .field_hints = {{"zv.RuleCondition.list_file", zv::HINT_ABSPATH}},
      .extensible_records = {},
      .message_options = {},
      .empty_messages = {"zv.FwMark.Auto", "zv.FwMarkOptional.Auto", "zv.FwMarkOptional.None",
                         "zv.NfqueueNumber.Auto", "zv.RuleActionBlock", "zv.RuleActionDiscard",
                         "zv.RuleActionRepackAsMatch", "zv.RuleActionPass", "zv.RuleActionAsk",
                         "zv.RuleActionChangeHeader.Value.OriginalValue"},
  };
  return set;
}

TEST(RecordsDescriptor, FilesHavePackageSyntaxOptionAndImports) { check_files(record_schemas()); }

TEST(RecordsDescriptor, FieldsMatchTables) { check_fields(record_schemas()); }

TEST(RecordsDescriptor, EnumValuesMatchTablesInDeclarationOrder) { check_enum_values(record_schemas()); }

TEST(RecordsDescriptor, EveryMessageAndEnumOfTheFilesIsTabled) { check_everything_tabled(record_schemas()); }

TEST(RecordsDescriptor, ComponentRecordsAreExtendedUnderTheirApplicationNumbers) {
  check_extensions(record_schemas());
  // The number of each extension is the value of its component.
  const struct {
    const char* extension;
    zv::Application app;
  } owners[] = {
      {"zv.root_info", zv::APP_CONFIGD},  {"zv.kv_info", zv::APP_KORVEL},
      {"zv.talvid_info", zv::APP_TALVID}, {"zv.lotus_info", zv::APP_LOTUS},
      {"zv.generic_info", zv::APP_GENERIC}, {"zv.session_info", zv::APP_LINUX_SESSION},
      {"zv.lumbra_stat", zv::APP_LUMBRA}, {"zv.sarvel_appstat", zv::APP_SARVEL},
  };
  for (const auto& owner : owners) {
    const auto* ext = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(owner.extension);
    ASSERT_NE(ext, nullptr) << owner.extension;
    EXPECT_EQ(ext->number(), static_cast<int>(owner.app)) << owner.extension;
  }
}

}  // namespace
