#include "agent/conf/effective_settings.hpp"

#include <array>
#include <string>

#include "frame/log/agent_log.hpp"
#include "frame/values/log_target_value.hpp"
#include "schemas/support/enum_lex.hpp"

namespace qe::conf {

namespace {

struct dump_line_t {
    const char* text;
    int field;
};

// The dump's order is its own, not the fields' numbers.
constexpr std::array<dump_line_t, 30> dump_lines{{
    {"log_level = ", 1},
    {"log = ", 2},
    {"exe_path = ", 3},
    {"mobile_mode = ", 11},
    {"discovery = ", 12},
    {"update_platform = ", 13},
    {"debug_ipc = ", 20},
    {"debug_config = ", 21},
    {"srv_msg_autoremove = ", 30},
    {"old_bases_notification_period = ", 40},
    {"show_icon_in_tray = ", 41},
    {"actual_log = ", 1000},
    {"update_dir = ", 1001},
    {"cache_dir = ", 1002},
    {"var_lib_dir = ", 1003},
    {"public_socket_path = ", 1004},
    {"managed_sections = ", 1005},
    {"client_socket_path = ", 1006},
    {"locale = ", 1007},
    {"core_engine_path = ", 1100},
    {"virus_base_dir = ", 1101},
    {"zvs_dir = ", 1102},
    {"antispam_core_path = ", 1103},
    {"antispam_core = ", 1104},
    {"antispam_dir = ", 1105},
    {"gost_key_path = ", 1120},
    {"gost_certificate_path = ", 1121},
    {"gost_ca_path = ", 1122},
    {"mesh_server = ", 1130},
    {"fallback:", 1110},
}};

std::string log_target_text(const zv::Log& log)
{
    const auto form = cf_lex_print(log);
    return form.empty() ? std::string() : form.front();
}

std::string joined(const zv::StringList& list)
{
    std::string out;
    for (const auto& item : list.item())
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string value_text(const zv::QEAgentConfig& settings, const google::protobuf::FieldDescriptor& field)
{
    using field_t = google::protobuf::FieldDescriptor;
    const auto& reflection = *settings.GetReflection();
    switch (field.cpp_type()) {
    case field_t::CPPTYPE_BOOL:
        return reflection.GetBool(settings, &field) ? "Yes" : "No";
    case field_t::CPPTYPE_UINT64:
        return std::to_string(reflection.GetUInt64(settings, &field));
    case field_t::CPPTYPE_STRING:
        return reflection.GetString(settings, &field);
    case field_t::CPPTYPE_ENUM:
        return zv::enum_number_lex(field.enum_type(), reflection.GetEnumValue(settings, &field));
    case field_t::CPPTYPE_MESSAGE: {
        const auto& message = reflection.GetMessage(settings, &field);
        if (const auto* log = dynamic_cast<const zv::Log*>(&message))
            return log_target_text(*log);
        if (const auto* list = dynamic_cast<const zv::StringList*>(&message))
            return joined(*list);
        return {};
    }
    default:
        return {};
    }
}

}  // namespace

void log_settings(const zv::QEAgentConfig& settings)
{
    if (!cf_log_enabled(cf_log_t::Debug))
        return;
    const auto& descriptor = *settings.GetDescriptor();
    const auto& reflection = *settings.GetReflection();
    for (const auto& line : dump_lines) {
        const auto* field = descriptor.FindFieldByNumber(line.field);
        if (!field || !reflection.HasField(settings, field))
            continue;
        if (line.field == zv::QEAgentConfig::kFallbackFieldNumber) {
            cf_log(cf_log_t::Debug, line.text);
            log_settings(settings.fallback());
            continue;
        }
        cf_log(cf_log_t::Debug, line.text + value_text(settings, *field));
    }
}

}  // namespace qe::conf

std::shared_ptr<qe_config_t> qe_config_t::create() { return std::make_shared<qe_config_t>(); }

void qe_config_t::assign(const zv::QEAgentConfig& settings)
{
    qe::conf::log_settings(settings);
    config.CopyFrom(settings);
    fallback_in_use = false;
}

void qe_config_t::assign_default(const zv::QEAgentConfig& settings)
{
    assign(settings);
    fallback_in_use = true;
}
