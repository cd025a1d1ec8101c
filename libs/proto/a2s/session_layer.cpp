#include "proto/a2s/session_layer.hpp"

#include <exception>
#include <utility>

#include "network/start/statics.hpp"
#include "proto/a2s/detail/log.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/process.hpp"
#include "runtime/system/sysinfo.hpp"
#include "runtime/system/uuid.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/unicode/charset.hpp"

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;
using machine = session_machine_t;

}  // namespace

extern const int session_handlers_anchor;
// Links the unit that registers the handlers into every program using the layer.
[[gnu::used]] const int* const session_handlers_link = &session_handlers_anchor;

std::shared_ptr<session_layer> session_layer::create(std::shared_ptr<network::transformation_iface> lower)
{
    // The connection layer asks this layer whether the session is established.
    auto self_slot = std::make_shared<std::weak_ptr<session_layer>>();
    auto client = c2s::client_t::create(std::move(lower), "AGENT", [self_slot] {
        const auto self = self_slot->lock();
        return self && self->is_ready();
    });
    std::shared_ptr<session_layer> layer(new session_layer(client));
    *self_slot = layer;
    layer->connect_to_lower(*client);
    client->subscribe(std::weak_ptr<c2s::client_t::events_t>(layer));
    return layer;
}

session_layer::session_layer(std::shared_ptr<c2s::client_t> lower) : lower_(std::move(lower)), machine_(this) {}

session_layer::~session_layer() = default;

void session_layer::connect(const std::string& server, const connection_params_t& params)
{
    server_ = server;
    machine_.reset();
    machine_.set_status_text("not connected");
    machine_.set_status_code(connection_errors::not_connected);
    interfaces_.reset();
    result_raised_ = false;
    drop_reason_.clear();
    lower_->connect(server, params);
}

bool session_layer::is_ready() const
{
    return const_cast<machine_t&>(machine_).is_flag_active(machine::flag_ready);
}

void session_layer::disconnect() { lower_->disconnect(true); }

void session_layer::retry()
{
    const connection_errors before = machine_.status_code();
    machine_.set_status_text("negotiation error");
    machine_.set_status_code(connection_errors::negotiation_error);
    if (before != connection_errors::none) {
        SESSION_LOG(logging::LL_INFO, "%s: there is an error in previous connection, will try next server if it is",
                    lower_->name().c_str());
        lower_->reconnect_next(true);
    } else {
        SESSION_LOG(logging::LL_TRACE, "%s: resurrect previous connection", lower_->name().c_str());
        lower_->reconnect(true);
    }
}

uint32_t session_layer::send(network::request_queue&& command)
{
    if (!is_ready()) {
        SESSION_LOG(logging::LL_TRACE3, "Attempt to send application data when layer is not ready");
        return 0;
    }
    try {
        return lower_->async_send(std::move(command));
    } catch (const std::exception& e) {
        SESSION_LOG(logging::LL_TRACE3, "Attempt to send application data when layer is not ready (%s)", e.what());
        return 0;
    }
}

uint32_t session_layer::send_session_cmd(network::request_queue&& command)
{
    return lower_->async_send(std::move(command));
}

void session_layer::subscribe(std::weak_ptr<events_t> subscriber) { subscribers_.push_back(std::move(subscriber)); }

void session_layer::unsubscribe_all() { subscribers_.clear(); }

void session_layer::raise_connection_event(connection_event event)
{
    notify([event](events_t& s) {
        try {
            s.on_connection_event(event);
        } catch (const std::exception& e) {
            SESSION_LOG(logging::LL_ERROR, "on_connection_state_changed raised exception %s", e.what());
        }
    });
}

void session_layer::on_connected(bool connected, const std::string& text)
{
    if (connected) {
        legacy_warned_ = false;
        result_raised_ = false;
        drop_reason_.clear();
        SESSION_LOG(logging::LL_INFO, "Connected to \"%s\"", lower_->name().c_str());
        machine_.set_status_text("not connected");
        machine_.set_status_code(connection_errors::not_connected);
        machine_.process(machine::ev_connected);
        raise_connection_event(connection_event::connected);
        return;
    }
    const connection_errors code = machine_.status_code();
    if (code != connection_errors::not_connected && code != connection_errors::none) {
        const std::string status = machine_.status_text();
        SESSION_LOG(logging::LL_ERROR, "Unable to connect to \"%s\" because of %s (error: %u)", server_.c_str(),
                    status.c_str(), static_cast<unsigned>(code));
        raise_result(code, status.c_str());
    } else {
        // The lower layers leave the text empty when nothing failed on the
        // way, or when the failure was a drop they reported before.
        const std::string cause = !text.empty() ? text : !drop_reason_.empty() ? drop_reason_ : "no server found";
        SESSION_LOG(logging::LL_ERROR, "Unable to connect to \"%s\" because of %s (error: %u)", server_.c_str(),
                    cause.c_str(), 1u);
        raise_result(connection_errors::unable_to_connect, cause.c_str());
    }
}

void session_layer::on_disconnected(const std::string& reason)
{
    const bool was_ready = is_ready();
    put_down();
    raise_connection_event(connection_event::disconnected);
    if (was_ready) {
        SESSION_LOG(logging::LL_INFO, "\"%s\" disconnected", lower_->name().c_str());
        notify([&](events_t& s) { s.on_disconnected(reason); });
        return;
    }
    drop_reason_ = reason.empty() ? "unexpected disconnect" : reason;
    connection_errors code = machine_.status_code();
    std::string text = machine_.status_text();
    if (text.empty())
        text = "unexpected disconnect";
    SESSION_LOG(logging::LL_ERROR, "\"%s\" disconnected because of %s (error: %lu)", lower_->name().c_str(),
                text.c_str(), static_cast<unsigned long>(code));
    if (code == connection_errors::none || code == connection_errors::not_connected)
        code = connection_errors::negotiation_error;
    raise_result(code, text.c_str());
}

void session_layer::raise_result(connection_errors code, const char* text)
{
    if (std::exchange(result_raised_, true)) {
        SESSION_LOG(logging::LL_TRACE, "Outcome %u of the connection reported already", static_cast<unsigned>(code));
        return;
    }
    notify([&](events_t& s) { s.on_connected(code, text); });
}

void session_layer::on_violation(const char* reason)
{
    SESSION_LOG(logging::LL_ERROR, "%s: Will disconnect due to violation %s", lower_->name().c_str(), reason);
    machine_.set_status_text(reason);
    const std::string copy = reason;
    notify([&](events_t& s) { s.on_violation(copy.c_str()); });
}

void session_layer::on_invalid_signature()
{
    machine_.set_status_text("invalid server signature");
    machine_.set_status_code(connection_errors::invalid_signature);
}

void session_layer::on_handshake(int stage)
{
    switch (stage) {
    case 0:
        machine_.process(machine::ev_protocol);
        break;
    case 1:
        machine_.process(machine::ev_signature_arrived);
        break;
    case 2:
        start_identification();
        break;
    default:
        break;
    }
}

void session_layer::on_server_violation(const std::string& reason)
{
    if (reason.rfind("Please try later", 0) == 0)
        machine_.set_status_code(connection_errors::try_later);
    const std::string shown = wire_text(runtime::lstr_t(reason));
    if (!is_ready())
        machine_.set_status_text(shown);
    else
        notify([&](events_t& s) { s.on_violation(shown.c_str()); });
}

void session_layer::on_try_next_server() { put_down(); }

void session_layer::put_down()
{
    // A close that tries the next server reports itself twice (the try, then
    // the disconnection): the machine goes down at the first.
    if (machine_.top_state() == machine::connected)
        machine_.process(machine::ev_disconnected);
}

void session_layer::on_emplaced(const std::string& identifier, const std::string& password, const std::string& extra)
{
    machine_.process(machine::ev_emplaced);
    if (!version_at_least(3, 1))
        warn_legacy_credentials("EMPLACED");
    machine_.set_status_text("we have been emplaced");
    machine_.set_status_code(connection_errors::none);
    notify([&](events_t& s) { s.on_credentials(identifier.c_str(), password.c_str()); });
    send_login(challenge_answer(password, extra));
}

void session_layer::on_not_emplaced(const std::string& reason)
{
    if (reason == "Group authorization failed")
        machine_.set_status_code(connection_errors::authorization_failed);
    machine_.set_status_text(reason);
}

void session_layer::warn_legacy_credentials(const char* command)
{
    if (legacy_warned_)
        return;
    legacy_warned_ = true;
    SESSION_LOG(
        logging::LL_WARNING,
        "%s: server protocol %u.%u sends the station credentials in %s parameters, protected only by the station id",
        lower_->name().c_str(), protocol_major(), protocol_minor(), command);
}

void session_layer::start_identification()
{
    const connection_params_t p = server_info();
    if (!p.login.empty() || (version_at_least(2, 20) && !p.group_id.empty())) {
        machine_.process(machine::ev_signature);
        send_session_cmd(cmd::make_command("START", {}));
        return;
    }
    machine_.process(machine::ev_goto_newbie);
    std::string station_id;
    if (version_at_least(2, 15)) {
        station_id = p.newbie_id;
        if (station_id.empty()) {
            station_id = new_station_id();
            set_station_id(station_id);
        }
    }
    send_newbie(station_id);
}

void session_layer::send_newbie(const std::string& station_id)
{
    send_session_cmd(build_newbie(station_id));
    raise_connection_event(connection_event::newbie);
}

void session_layer::set_station_id(const std::string& id)
{
    lower_->set_session_text(id);
    notify([&](events_t& s) { s.on_session_text(id.c_str()); });
}

std::string session_layer::new_station_id() { return "{" + runtime::uuid::new_text() + "}"; }

std::string session_layer::challenge_answer(const std::string& key, const std::string& challenge)
{
    runtime::hmac_md5_t mac(key.data(), key.size());
    return mac.compute(challenge.data(), challenge.size()).hex_digest();
}

uint32_t session_layer::system_id() const
{
    uint32_t id = runtime::sysinfo::ids().os;
    if (!version_at_least(2, 2)) {
        const uint32_t bits = (id >> 16) & 0x7FFF;
        if (bits == 0x213 || bits == 0x223)
            id = (id & ~0x7FFF0000u) | (0x203u << 16);
    }
    return id;
}

std::string session_layer::machine_name()
{
    const std::string name = lower_->name();
    const connection_params_t p = server_info();
    if (!p.machine_name.empty()) {
        SESSION_LOG(logging::LL_DEBUG2, "%s: using configured name \"%s\" as machine name", name.c_str(),
                    p.machine_name.c_str());
        return p.machine_name;
    }
    std::string host;
    switch (lower_->name_mode()) {
    case c2s::cname_dns:
        host = network::utils::host_name();
        SESSION_LOG(logging::LL_DEBUG2, "%s: using host name \"%s\" as machine name", name.c_str(), host.c_str());
        break;
    case c2s::cname_fqdn:
        host = network::utils::host_name();
        SESSION_LOG(logging::LL_DEBUG2, "%s: using FQDN name \"%s\" as machine name", name.c_str(), host.c_str());
        break;
    default:
        host = unicode::local::native_to_utf8(runtime::sysinfo::host_name());
        SESSION_LOG(logging::LL_DEBUG2, "%s: using host name \"%s\" instead of NETBIOS name as machine name",
                    name.c_str(), host.c_str());
        break;
    }
    return host;
}

const session_layer::interfaces_t& session_layer::interfaces()
{
    if (!interfaces_) {
        interfaces_ = std::make_unique<interfaces_t>(interface_source_ ? interface_source_()
                                                                       : network::utils::get_interfaces(0));
        if (auto h = logging::is_logged(logging::SS_NETWORK, logging::LL_DEBUG3))
            network::utils::log_interfaces(*interfaces_, h);
    }
    return *interfaces_;
}

std::string session_layer::address_text() { return lower_->text_layer()->lower().connection_address_text(interfaces()); }

network::request_queue session_layer::build_newbie(const std::string& station_id)
{
    const bool current = version_at_least(3, 1);
    const std::string machine = machine_name();
    const std::string system = std::to_string(static_cast<int32_t>(system_id()));
    cmd::builder_t b(runtime::lstr_t("NEWBIE"), current);
    auto add = [&b](const std::string& text, bool quoted) {
        b.reserve(cmd::builder_t::quoted_length(runtime::lstr_t(text)) + 1);
        b.add_blank();
        b.add_param(runtime::lstr_t(text), quoted);
    };
    add(machine, true);
    add(system, false);
    if (!station_id.empty())
        add(station_id, false);
    if (current) {
        const connection_params_t p = server_info();
        add("", true);
        add("", true);
        add(p.extra, true);
        add(address_text(), true);
        const auto& exchange = lower_->make_key_exchange(runtime::lstr_t(station_id));
        b.set_body(std::string(reinterpret_cast<const char*>(exchange.key_block()), exchange.key_block_length()));
    }
    return b.finish();
}

void session_layer::send_login(const std::string& answer)
{
    const connection_params_t p = server_info();
    cmd::params_t params{{std::to_string(static_cast<int32_t>(system_id())), false}, {p.login, true}, {answer, false}};
    if (version_at_least(2, 1))
        params.emplace_back(machine_name(), true);
    if (version_at_least(2, 10))
        params.emplace_back("", true);
    if (version_at_least(2, 15))
        params.emplace_back("", true);
    if (version_at_least(2, 33)) {
        params.emplace_back(p.extra, true);
        params.emplace_back(address_text(), true);
    }
    if (version_at_least(3, 60))
        params.emplace_back(std::to_string(static_cast<int32_t>(runtime::sysinfo::ids().os_extra)), false);
    if (version_at_least(3, 62))
        params.emplace_back(std::to_string(p.mesh_mode), false);
    send_session_cmd(cmd::make_command("LOGIN", params));
}

void session_layer::send_emplace(const std::string& answer)
{
    machine_.process(machine::ev_goto_emplace);
    const connection_params_t p = server_info();
    const bool current = version_at_least(3, 1);
    cmd::builder_t b(runtime::lstr_t("EMPLACE"), current);
    std::vector<std::string> params{p.group_id, p.rate_id, answer};
    if (version_at_least(3, 50))
        params.push_back(machine_name());
    for (const auto& text : params) {
        b.reserve(cmd::builder_t::quoted_length(runtime::lstr_t(text)) + 1);
        b.add_blank();
        b.add_param(runtime::lstr_t(text), true);
    }
    if (current) {
        const auto& exchange = lower_->make_key_exchange(runtime::lstr_t(p.password));
        b.set_body(std::string(reinterpret_cast<const char*>(exchange.key_block()), exchange.key_block_length()));
    }
    send_session_cmd(b.finish());
}

void session_layer::send_netaddress()
{
    if (version_at_least(2, 19)) {
        const bool current = version_at_least(3, 1);
        std::string text;
        auto add = [&text](const std::string& field) {
            if (field.empty())
                text += "%Z";
            else
                runtime::quote(field.data(), field.size(), text);
            text += ' ';
        };
        for (const auto& i : interfaces()) {
            if (!i.up || i.loopback)
                continue;
            network::utils::socket_address_t address = i.address;
            if (address.family() == AF_INET6)
                reinterpret_cast<sockaddr_in6*>(address.get())->sin6_scope_id = 0;
            add(i.name);
            add(network::utils::to_string(address));
            add(network::utils::to_string(i.netmask));
            add(i.mac);
            if (current) {
                add(i.spare1);
                add(i.spare2);
            }
        }
        if (!text.empty())
            text.pop_back();
        send_session_cmd(cmd::make_command("NETADDRESS", {{text, false}}));
    }
    interfaces_.reset();
}

}  // namespace network::proto::a2s
