#include "agent/conf/enterprise_config.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <google/protobuf/message.h>
#include <list>
#include <optional>
#include <span>

#include "agent/conf/config_reader.hpp"
#include "agent/conf/state_write_error.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/proto_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using qe::conf::enterprise_section_t;

// Runs `step`; a failure is logged at Error after `what` and gives false.
template <class Step>
bool guarded(const std::string& what, Step&& step)
{
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return what + current_exception_text(e); });
    } catch (...) {
        cf_log(cf_log_t::Error, [&] { return what + exception_ptr_text(std::current_exception()); });
    }
    return false;
}

// A write of the station's own files: its failure is a local fault.
template <class Write>
void saved_locally(Write&& write)
{
    try {
        write();
    } catch (const std::exception& e) {
        throw qe::conf::state_write_error_t(current_exception_text(e));
    }
}

// How a server key fills its field.
enum class form_t { first, joined_blank, dequoted_comma, is_one, unsigned_decimal };

struct key_row_t {
    const char* key;
    const char* field;
    form_t form;
};

// In the order the keys are read.
const key_row_t network_keys[] = {
    {"Compression", "compression", form_t::first},         {"Discovery", "discovery", form_t::first},
    {"Encryption", "encryption", form_t::first},           {"FindRetry", "find_retry", form_t::first},
    {"FindTimeout", "find_timeout", form_t::first},        {"Server", "server", form_t::joined_blank},
    {"ServerCert", "server_cert", form_t::dequoted_comma}, {"ServerPubKey", "server_pub_key", form_t::dequoted_comma},
};
const key_row_t agent_keys[] = {
    {"Compression", "compression", form_t::first},
    {"Discovery", "discovery", form_t::first},
    {"Encryption", "encryption", form_t::first},
    {"Server", "server", form_t::joined_blank},
    {"ServerPubKey", "server_pub_key", form_t::dequoted_comma},
    {"OrvaneStatistics", "orvane_statistics", form_t::first},
    {"showSrvMessages", "show_srv_messages", form_t::is_one},
    {"EnvironmentPeriod", "environment_period", form_t::unsigned_decimal},
    {"EnvironmentEnable", "environment_enable", form_t::is_one},
};
const key_row_t unix_agent_keys[] = {
    {"OrvaneStatistics", "stat_interval", form_t::first},
    {"EnvironmentPeriod", "environment_period", form_t::unsigned_decimal},
    {"EnvironmentEnable", "environment_enable", form_t::is_one},
};

struct section_info_t {
    enterprise_section_t kind;
    const char* title;       // in "New ... configuration"
    const char* deprecated;  // file name
    const char* label;       // in the deprecated conversion's texts
};

const section_info_t& info_of(enterprise_section_t kind)
{
    static const section_info_t infos[] = {
        {enterprise_section_t::agent, "enterprise agent", "enterprise-config", "enterprise agent"},
        {enterprise_section_t::network, "enterprise network", "enterprise-network-config", "network config"},
        {enterprise_section_t::unix_agent, "enterprise unix agent", "enterprise-unix-config", "unix agent"},
    };
    return *std::find_if(std::begin(infos), std::end(infos), [&](const auto& info) { return info.kind == kind; });
}

const FieldDescriptor& section_field(const Message& state, enterprise_section_t kind)
{
    const auto* field = state.GetDescriptor()->FindFieldByNumber(static_cast<int>(kind));
    if (!field || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "state");
    return *field;
}

// The stored section, or null.
const Message* stored(const Message& state, enterprise_section_t kind)
{
    const auto& field = section_field(state, kind);
    return state.GetReflection()->HasField(state, &field) ? &state.GetReflection()->GetMessage(state, &field) : nullptr;
}

std::unique_ptr<Message> empty_section(const Message& state, enterprise_section_t kind)
{
    return std::unique_ptr<Message>(state.GetReflection()->GetMessage(state, &section_field(state, kind)).New());
}

std::unique_ptr<Message> copy_of(const Message& state, enterprise_section_t kind)
{
    auto copy = empty_section(state, kind);
    if (const auto* section = stored(state, kind))
        copy->CopyFrom(*section);
    return copy;
}

const FieldDescriptor* field_of(const Message& section, const char* name)
{
    const auto* field = section.GetDescriptor()->FindFieldByName(name);
    if (!field)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "state");
    return field;
}

std::optional<std::string> text_of(const Message& section, const char* name)
{
    const auto* field = field_of(section, name);
    if (!section.GetReflection()->HasField(section, field))
        return std::nullopt;
    return section.GetReflection()->GetString(section, field);
}

// The section of `state` that holds the field, or null.
const Message* holder(const Message& state, enterprise_section_t kind, const char* name)
{
    const auto* section = stored(state, kind);
    return section && section->GetReflection()->HasField(*section, field_of(*section, name)) ? section : nullptr;
}

std::string joined(const std::list<std::string>& values, const char* separator)
{
    std::string out;
    bool first = true;
    for (const auto& value : values) {
        out += (first ? "" : separator) + value;
        first = false;
    }
    return out;
}

void fill(const qe::conf::config_reader_t& reader, const key_row_t& row, Message& section)
{
    const auto* field = field_of(section, row.field);
    const auto& reflection = *section.GetReflection();
    switch (row.form) {
    case form_t::first:
        if (std::string value; reader.get(row.key, value))
            reflection.SetString(&section, field, value);
        break;
    case form_t::joined_blank:
        if (std::list<std::string> values; reader.get(row.key, values))
            reflection.SetString(&section, field, joined(values, " "));
        break;
    case form_t::dequoted_comma:
        if (std::list<std::string> values; reader.get_dequoted(row.key, values))
            reflection.SetString(&section, field, joined(values, ","));
        break;
    case form_t::is_one:
        if (bool value; reader.get(row.key, value))
            reflection.SetBool(&section, field, value);
        break;
    case form_t::unsigned_decimal:
        if (unsigned long long value; reader.get(row.key, value))
            reflection.SetUInt64(&section, field, value);
        break;
    }
}

// The fields of a section that carry the server's trust anchor, with their
// names for log lines.
std::span<const std::pair<const char*, const char*>> anchor_fields(enterprise_section_t kind)
{
    static const std::pair<const char*, const char*> network[] = {{"server_cert", "Server certificate"},
                                                                  {"server_pub_key", "Server public key"}};
    static const std::pair<const char*, const char*> agent[] = {{"server_pub_key", "Server public key"}};
    switch (kind) {
    case enterprise_section_t::network:
        return network;
    case enterprise_section_t::agent:
        return agent;
    case enterprise_section_t::unix_agent:
        break;
    }
    return {};
}

std::string fingerprint(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return "none";
    runtime::hash::sha256_t digest;
    digest.update(runtime::lstr_t(*text));
    return std::string("SHA-256 ") + digest.finalize().hex_digest();
}

// The CA text of the certificate manager: the dequoted certificates run together.
std::string ca_text(const Message& network)
{
    std::string text = text_of(network, "server_cert").value_or("");
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return text;
}

}  // namespace

std::shared_ptr<qe_enterprise_config_t> qe_enterprise_config_t::create(qe::conf::owner_link_t& owner)
{
    return std::make_shared<qe_enterprise_config_t>(owner);
}

void qe_enterprise_config_t::connect_signals()
{
    connected = inventory.sig_connected().connect([this] { on_connected(); });
}

void qe_enterprise_config_t::on_connected()
{
    if (!cert_changed)
        return;
    guarded("Cannot create key: ", [&] {
        inventory.create_key(true);
        cert_changed = false;
    });
}

void qe_enterprise_config_t::parse_section(section_t kind, const network::proto::cfg::config_t& config)
{
    const Message& state = inventory.state();
    auto fresh = empty_section(state, kind);
    const qe::conf::config_reader_t reader(config);
    const auto rows = kind == section_t::network ? std::span<const key_row_t>(network_keys)
                      : kind == section_t::agent ? std::span<const key_row_t>(agent_keys)
                                                 : std::span<const key_row_t>(unix_agent_keys);
    for (const auto& row : rows)
        fill(reader, row, *fresh);

    keep_trust_anchors(kind, *copy_of(state, kind), *fresh);
    saved_locally([&] {
        if (kind == section_t::network)
            inventory.update_ca_file(ca_text(*fresh));
    });
    store_section(kind, *fresh);
}

void qe_enterprise_config_t::keep_trust_anchors(section_t kind, const Message& previous, Message& fresh) const
{
    const bool authenticated = inventory.session_authenticated();
    bool refused = false;
    for (const auto& [name, what] : anchor_fields(kind)) {
        const auto before = text_of(previous, name);
        const auto after = text_of(fresh, name);
        if (before == after)
            continue;
        if (!authenticated) {
            const auto* field = field_of(fresh, name);
            if (before)
                fresh.GetReflection()->SetString(&fresh, field, *before);
            else
                fresh.GetReflection()->ClearField(&fresh, field);
            refused = true;
        } else if (before.value_or("") != after.value_or("")) {
            cf_log(cf_log_t::Warning, [&] {
                return std::string(what) + " changed: " + fingerprint(before) + " -> " + fingerprint(after);
            });
        }
    }
    if (refused)
        cf_log(cf_log_t::Warning, [&] {
            return std::string("Server keys of the ") + info_of(kind).title +
                   " configuration ignored: the session's server is not authenticated";
        });
}

void qe_enterprise_config_t::store_section(section_t kind, const Message& fresh)
{
    Message& state = inventory.state();
    state.GetReflection()->MutableMessage(&state, &section_field(state, kind))->CopyFrom(fresh);
    saved_locally([&] { inventory.write_state(); });
}

void qe_enterprise_config_t::parse_network_config(const network::proto::cfg::config_t& section)
{
    parse_section(section_t::network, section);
}

void qe_enterprise_config_t::parse_agent_config(const network::proto::cfg::config_t& section)
{
    parse_section(section_t::agent, section);
}

void qe_enterprise_config_t::parse_unix_agent_config(const network::proto::cfg::config_t& section)
{
    parse_section(section_t::unix_agent, section);
}

void qe_enterprise_config_t::set_network_config(const network::proto::cfg::config_t& section)
{
    cf_log(cf_log_t::Debug, "New enterprise network configuration");
    const auto before = copy_of(inventory.state(), section_t::network);
    parse_network_config(section);
    const Message& now = *stored(inventory.state(), section_t::network);
    cert_changed = text_of(now, "server_cert").value_or("") != text_of(*before, "server_cert").value_or("");
    if (!cf_proto_equal(now, *before))
        inventory.reconnect();
}

void qe_enterprise_config_t::set_agent_config(const network::proto::cfg::config_t& section)
{
    cf_log(cf_log_t::Debug, "New enterprise agent configuration");
    const auto server = [this] {
        const auto* agent = stored(inventory.state(), section_t::agent);
        return agent ? text_of(*agent, "server").value_or("") : std::string();
    };
    const std::string before = server();
    parse_agent_config(section);
    if (holder(inventory.state(), section_t::network, "server"))
        return;
    const std::string after = server();
    if (!after.empty() && after != before)
        inventory.reconnect();
}

void qe_enterprise_config_t::set_unix_agent_config(const network::proto::cfg::config_t& section)
{
    cf_log(cf_log_t::Debug, "New unix agent configuration");
    parse_unix_agent_config(section);
}

bool qe_enterprise_config_t::reconfigure(section_t kind, const network::proto::cfg::config_t& section,
                                         const std::function<void()>& apply_configuration)
{
    const std::string title = info_of(kind).title;
    cf_log(cf_log_t::Debug, [&] { return "Starting reconfiguration with new " + title + " configuration"; });
    std::unique_ptr<Message> previous;
    const bool pending = cert_changed;
    const bool read = guarded("Cannot apply " + title + " configuration: ", [&] {
        if (const auto* section = stored(inventory.state(), kind)) {
            previous = empty_section(inventory.state(), kind);
            previous->CopyFrom(*section);
        }
    });
    if (!read)
        return false;
    bool unstored = false;
    const auto set = [&] {
        try {
            switch (kind) {
            case section_t::network:
                return set_network_config(section);
            case section_t::agent:
                return set_agent_config(section);
            case section_t::unix_agent:
                return set_unix_agent_config(section);
            }
        } catch (const qe::conf::state_write_error_t&) {
            unstored = true;
            throw;
        }
    };
    if (!guarded("Cannot apply " + title + " configuration: ", set)) {
        restore(kind, previous.get(), pending);
        return unstored;
    }
    if (guarded("Cannot apply " + title + " configuration: ", apply_configuration))
        return false;
    restore(kind, previous.get(), pending);
    guarded("Cannot apply previous " + title + " configuration: ", apply_configuration);
    return false;
}

void qe_enterprise_config_t::restore(section_t kind, const Message* previous, bool pending)
{
    guarded("Cannot restore " + std::string(info_of(kind).title) + " configuration: ", [&] {
        Message& state = inventory.state();
        const auto failed = copy_of(state, kind);
        const auto& field = section_field(state, kind);
        if (previous)
            state.GetReflection()->MutableMessage(&state, &field)->CopyFrom(*previous);
        else
            state.GetReflection()->ClearField(&state, &field);
        inventory.write_state();
        cert_changed = pending;
        const auto restored = copy_of(state, kind);
        if (kind == section_t::network) {
            inventory.update_ca_file(ca_text(*restored));
            if (!cf_proto_equal(*restored, *failed))
                inventory.reconnect();
        } else if (kind == section_t::agent && !holder(state, section_t::network, "server") &&
                   text_of(*restored, "server") != text_of(*failed, "server")) {
            inventory.reconnect();
        }
    });
}

void qe_enterprise_config_t::load(bool first_pass)
{
    if (!first_pass)
        return;
    const Message& state = inventory.state();
    if (stored(state, section_t::agent) && stored(state, section_t::network) && stored(state, section_t::unix_agent))
        return;
    load_deprecated();
}

void qe_enterprise_config_t::load_deprecated()
{
    for (const auto kind : {section_t::agent, section_t::network, section_t::unix_agent}) {
        const auto& info = info_of(kind);
        if (!inventory.deprecated_exists(info.deprecated))
            continue;
        guarded(std::string("Cannot load ") + info.label + " from deprecated cache: ", [&] {
            auto section = empty_section(inventory.state(), kind);
            inventory.read_deprecated(info.deprecated, [&](const void* data, size_t size) {
                if (size > INT32_MAX || !section->ParseFromArray(data, static_cast<int>(size)))
                    throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), info.label);
            });
            store_section(kind, *section);
            cf_log(cf_log_t::Debug, [&] { return std::string("Converted ") + info.label + " cache"; });
        });
        inventory.remove_deprecated(info.deprecated);
    }
}

// The first of `kinds` whose stored section sets the field, or null.
const Message* qe_enterprise_config_t::source(std::initializer_list<section_t> kinds, const char* field) const
{
    const Message& state = inventory.state();
    for (const auto kind : kinds)
        if (const auto* section = holder(state, kind, field))
            return section;
    return nullptr;
}

std::string qe_enterprise_config_t::text(std::initializer_list<section_t> kinds, const char* field) const
{
    const auto* section = source(kinds, field);
    return section ? *text_of(*section, field) : std::string();
}

std::string qe_enterprise_config_t::get_server() const
{
    return text({section_t::network, section_t::agent}, "server");
}

std::string qe_enterprise_config_t::get_server_pub_key() const
{
    return text({section_t::network, section_t::agent}, "server_pub_key");
}

std::string qe_enterprise_config_t::get_server_cert() const { return text({section_t::network}, "server_cert"); }

std::string qe_enterprise_config_t::get_compression() const
{
    return text({section_t::network, section_t::agent}, "compression");
}

std::string qe_enterprise_config_t::get_encryption() const
{
    return text({section_t::network, section_t::agent}, "encryption");
}

std::string qe_enterprise_config_t::get_discovery() const
{
    return text({section_t::network, section_t::agent}, "discovery");
}

std::string qe_enterprise_config_t::get_find_retry() const { return text({section_t::network}, "find_retry"); }

std::string qe_enterprise_config_t::get_find_timeout() const { return text({section_t::network}, "find_timeout"); }

// The unix agent section names the statistics interval differently.
std::string qe_enterprise_config_t::get_stat_interval() const
{
    if (const auto* unix_agent = source({section_t::unix_agent}, "stat_interval"))
        return *text_of(*unix_agent, "stat_interval");
    return text({section_t::agent}, "orvane_statistics");
}

bool qe_enterprise_config_t::get_show_srv_messages() const
{
    const auto* section = source({section_t::agent}, "show_srv_messages");
    return section && section->GetReflection()->GetBool(*section, field_of(*section, "show_srv_messages"));
}

std::uint64_t qe_enterprise_config_t::get_environment_period() const
{
    const auto* section = source({section_t::unix_agent, section_t::agent}, "environment_period");
    return section ? section->GetReflection()->GetUInt64(*section, field_of(*section, "environment_period")) : 0;
}

bool qe_enterprise_config_t::get_environment_enable() const
{
    const auto* section = source({section_t::unix_agent, section_t::agent}, "environment_enable");
    return section && section->GetReflection()->GetBool(*section, field_of(*section, "environment_enable"));
}
