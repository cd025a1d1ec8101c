// The handlers of the commands that open and control a server connection:
// PROTOCOL, SIGNATURE, PING, NOOP, STOP, VIOLATION and EMPLACED; every other
// name passes up to the session layer.
#include <cstring>
#include <string>
#include <vector>

#include "proto/c2s/client.hpp"
#include "proto/c2s/credentials.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/detail/log.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::c2s {

namespace {

namespace logging = runtime::logging;
using base_impl = cmd::handler::base_impl;
using exceptions_namespace::text_protocol_error;

using detail::log_at;

void send(client_t& layer, const char* name, const cmd::params_t& params)
{
    layer.async_send(cmd::make_command(name, params));
}

class handler_t : public base_impl {
public:
    explicit handler_t(client_t* layer) : layer_(*layer) {}

protected:
    client_t& layer_;
};

class cmd_protocol : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        layer_.notify([](client_t::events_t& s) { s.on_handshake(0); });
        const auto p = split_params(params_, true);
        check_param_count("PROTOCOL", p, 3, 3, true);
        unsigned major = 0, minor = 0;
        try {
            major = static_cast<unsigned>(runtime::numbers::parse(runtime::lstr_t(p[0]), 0, typeid(uint32_t)));
            minor = static_cast<unsigned>(runtime::numbers::parse(runtime::lstr_t(p[1]), 0, typeid(uint32_t)));
        } catch (const exceptions::impl::exception::shell& e) {
            text_protocol_error::raise_because(e, "invalid remote protocol version");
        }
        log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3, "Server capabilities is %s",
               wire_text(runtime::lstr_t(p[2])).c_str());
        // The handshake stops at a server too old: no answer, no login.
        if (!layer_.negotiate(major, minor, runtime::lstr_t(p[2])))
            return;
        if (!layer_.server_capabilities.contains(layer_.protocol_name()))
            text_protocol_error::raise("this server does not support \"%s\" protocol", layer_.protocol_name().c_str());
        const crypt_type_t requested = !layer_.server_capabilities.has("CRYPT") ? crypt_none
                                       : layer_.version_at_least(3, 1)           ? crypt_tls
                                                                                 : crypt_gost;
        layer_.set_encryption(requested);
        layer_.set_compression(layer_.server_capabilities.has("COMP"));

        std::string announcement = layer_.protocol_name();
        if (layer_.compression_on())
            announcement += ",COMP";
        if (layer_.encryption_type() != crypt_none)
            announcement += ",CRYPT";
        capabilities_t own;
        layer_.notify([&](client_t::events_t& s) { s.collect_capabilities(layer_.server_capabilities, own); });
        if (!own.empty())
            announcement += "," + own.to_string();
        const connection_params_t record = layer_.server_info();
        send(layer_, "PROTOCOL",
             {{std::to_string(record.protocol_major), true},
              {std::to_string(record.protocol_minor), true},
              {announcement, true}});
        if (layer_.version_at_least(2, 30))
            send(layer_, "SIGNMESSAGE", {{layer_.new_challenge(), false}});
    }
};

class cmd_signature : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        layer_.notify([](client_t::events_t& s) { s.on_handshake(1); });
        const auto p = split_params(params_, true);
        const bool challenged = layer_.version_at_least(2, 30);
        const unsigned count = challenged ? 16 : 24;
        check_param_count("SIGNATURE", p, count, count, true);
        uint32_t message[8] = {}, r[8], s[8];
        auto it = p.cbegin();
        bool have_message = true;
        if (challenged)
            have_message = layer_.take_challenge(message);
        else
            parse_request_id(it, message);
        parse_request_id(it, r);
        parse_request_id(it, s);

        std::shared_ptr<runtime::security::gost_signature_t> accepted;
        if (have_message)
            for (const auto& key : layer_.server_info().server_keys)
                if (key->verify(message, r, s) == 0) {
                    accepted = key;
                    break;
                }
        if (!accepted) {
            log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3, "Invalid server signature, rejecting it");
            layer_.notify([](client_t::events_t& e) { e.on_invalid_signature(); });
            if (layer_.encryption_type() == crypt_tls) {
                log_at(logging::SS_P2TEXT_C2S, logging::LL_DEBUG3, "Disable certificate validating for violation send");
                layer_.create_ssl_context(true);
            }
        } else {
            layer_.accept_server_key(accepted);
            // Accepted as old servers sign, but the server chose what it signed.
            if (!challenged)
                log_at(logging::SS_P2TEXT_C2S, logging::LL_WARNING,
                       "%s: server protocol below 2.30 signed a message of its own choosing", layer_.name().c_str());
        }
        if (layer_.version_at_least(3, 1))
            layer_.start_filters(0, 0);
        if (accepted)
            layer_.notify([](client_t::events_t& e) { e.on_handshake(2); });
        else
            layer_.on_violation("invalid server signature");
    }
};

class cmd_ping : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        const auto p = split_params(params_, true);
        check_param_count("PING", p, 1, 0, true);
        cmd::params_t answer{{p[0], true}};
        if (layer_.version_at_least(2, 4))
            answer.emplace_back(std::to_string(runtime::timestamp_t::now().value), true);
        send(layer_, "PONG", answer);
    }
};

class cmd_noop : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override {}
};

class cmd_stop : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override { layer_.disconnect(true); }
};

class cmd_violation : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        const std::string reason = params_.to_string();
        layer_.notify([&](client_t::events_t& s) { s.on_server_violation(reason); });
        layer_.disconnect(true);
    }
};

class cmd_emplaced_t : public handler_t {
public:
    using handler_t::handler_t;
    bool wants_body_descriptor() override { return layer_.version_at_least(3, 1); }
    void execute() override
    {
        const auto p = split_params(params_, false);
        check_param_count("EMPLACED", p, 2, 0, true);
        if (p[0] == "nowhere") {
            layer_.notify([&](client_t::events_t& s) { s.on_not_emplaced(p[1]); });
            layer_.disconnect(true);
            return;
        }
        if (p[0] != "OK")
            text_protocol_error::raise("invalid server response, expected OK or nowhere");
        const bool current = layer_.version_at_least(3, 1);
        const unsigned count = current ? 3 : 4;
        check_param_count("EMPLACED", p, count, count, true);
        const std::string& identifier = p[1];
        std::string password, extra;
        if (current) {
            password = open_password_body(layer_, body_);
            extra = p[2];
        } else {
            password = legacy_password(identifier, p[2]);
            extra = p[3];
        }
        log_at(logging::SS_P2TEXT_C2S, logging::LL_DEBUG3, "Emplaced station [%s] <%s>", identifier.c_str(), "***");
        layer_.set_credentials(identifier, password);
        layer_.notify([&](client_t::events_t& s) { s.on_emplaced(identifier, password, extra); });
    }
};

using registrar_t = client_t::registrar_t;
const registrar_t unknown_registration(&client_t::make<client_t::pass_up_handler>);
const registrar_t registrations[] = {
    {"PROTOCOL", &client_t::make<cmd_protocol>}, {"SIGNATURE", &client_t::make<cmd_signature>},
    {"PING", &client_t::make<cmd_ping>},         {"STOP", &client_t::make<cmd_stop>},
    {"NOOP", &client_t::make<cmd_noop>},         {"VIOLATION", &client_t::make<cmd_violation>},
    {"EMPLACED", &client_t::make<cmd_emplaced_t>},
};

}  // namespace

extern const int handlers_anchor;
const int handlers_anchor = 1;

}  // namespace network::proto::c2s
