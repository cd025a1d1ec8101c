// The compiled descriptors of the configuration-daemon link payloads against
// their transcribed schema tables.

#include "descriptor_checks.hpp"
#include "ipc_payload_tables.hpp"

#include <gtest/gtest.h>

namespace {

using namespace schema_tables;

std::set<std::string> all_rights_fields() {
  std::set<std::string> out;
  for (const auto& row : ipc_payloads::fields)
    if (std::string_view(row.message) == "zv.Rights") out.insert(std::string("zv.Rights.") + row.name);
  return out;
}

const schema_set& ipc_payload_schemas() {
  static const schema_set set = [] {
    schema_set s{
        .files =
            {
                {"keyinfo.proto", {"error.proto"}},
                {"qeconnection.proto", {}},
                {"install.proto", {}},
                {"file.proto", {}},
                {"disk.proto", {}},
                {"uuid.proto", {}},
                {"local_user.proto", {}},
                {"remote_user.proto", {}},
                {"message.proto", {}},
                {"proxy.proto", {}},
                {"update.proto", {"application.proto", "error.proto"}},
                {"incident.proto",
                 {"annotation.proto", "application.proto", "protocol.proto", "scan_report.proto", "socket.proto",
                  "url_category.proto"}},
                {"threat.proto", {"application.proto", "error.proto", "remote_user.proto", "scan_report.proto"}},
                {"qeagent_config.proto", {"annotation.proto", "application.proto", "log.proto", "list.proto"}},
                {"qeagent_appinfo.proto", {"annotation.proto", "application.proto", "config_mode.proto"}},
            },
        .fields = ipc_payloads::fields,
        .enums = ipc_payloads::enums,
        .extensions = ipc_payloads::extensions,
        .declared_defaults = all_rights_fields(),
        .field_hints =
            {
                {"zv.QEAgentConfig.exe_path", zv::HINT_ABSPATH},
                {"zv.QEAgentConfig.discovery", zv::HINT_ONOFF},
                {"zv.QEAgentConfig.srv_msg_autoremove", zv::HINT_TIME},
                {"zv.QEAgentConfig.old_bases_notification_period", zv::HINT_QE_ONLY},
                {"zv.QEAgentConfig.show_icon_in_tray", zv::HINT_QE_ONLY},
                {"zv.QEAgentConfig.fallback", zv::HINT_NODIFF},
            },
        .extensible_records = {},
        .message_options = {{"zv.QEAgentConfig", {5, "QEAgent"}}},
        .empty_messages = {"zv.ConnectionBlock", "zv.MailIncident.Spam", "zv.MailIncident.Other"},
    };
    s.declared_defaults.insert({"zv.QEConnection.newbie", "zv.QEConnection.wrong_public_key",
                                "zv.QEConnection.without_public_key", "zv.Disk.sector_size"});
    return s;
  }();
  return set;
}

TEST(IpcPayloadDescriptor, FilesHavePackageSyntaxOptionAndImports) { check_files(ipc_payload_schemas()); }

TEST(IpcPayloadDescriptor, FieldsMatchTables) { check_fields(ipc_payload_schemas()); }

TEST(IpcPayloadDescriptor, EnumValuesMatchTablesInDeclarationOrder) { check_enum_values(ipc_payload_schemas()); }

TEST(IpcPayloadDescriptor, EveryMessageAndEnumOfTheFilesIsTabled) { check_everything_tabled(ipc_payload_schemas()); }

TEST(IpcPayloadDescriptor, AgentRecordsExtendTheComponentRecords) { check_extensions(ipc_payload_schemas()); }

}  // namespace
