// The handlers of the server's identification answers: GOTIT, CHALLENGE and
// AUTHORIZE; every other name passes up to the agent's client once the
// session is ready.
#include <string>
#include <vector>

#include "proto/a2s/detail/log.hpp"
#include "proto/a2s/session_layer.hpp"
#include "proto/c2s/credentials.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/time/time_units.hpp"

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;
using machine = session_machine_t;
using base_impl = cmd::handler::base_impl;
using exceptions_namespace::text_protocol_error;

constexpr int64_t approval_idle = 120 * runtime::time::ticks_per_second;
constexpr int64_t login_idle = 60 * runtime::time::ticks_per_second;
constexpr int64_t session_idle = 120 * runtime::time::ticks_per_second;

class handler_t : public base_impl {
public:
    explicit handler_t(session_layer* layer) : layer_(*layer) {}

protected:
    void reply() const
    {
        const std::string text = params_.to_string();
        layer_.notify([&](session_layer::events_t& s) { s.on_identification_reply(text); });
    }
    void status(const std::string& text, connection_errors code) const
    {
        layer_.machine().set_status_text(text);
        layer_.machine().set_status_code(code);
    }

    session_layer& layer_;
};

class cmd_gotit : public handler_t {
public:
    using handler_t::handler_t;
    bool wants_body_descriptor() override { return layer_.version_at_least(3, 1); }
    void execute() override
    {
        layer_.machine().process(machine::ev_gotit_arrived);
        const auto p = split_params(params_, false);
        if (p.size() == 1 && runtime::lstr_t(p[0]).iequals("wait")) {
            layer_.machine().process(machine::ev_approving);
            status("waiting for approval", connection_errors::none);
            SESSION_LOG(logging::LL_INFO, "Waiting for approval");
            layer_.set_idle_timeout(approval_idle);
            reply();
            return;
        }
        if (p.size() == 1 && runtime::lstr_t(p[0]).iequals("goaway")) {
            if (layer_.machine().is_flag_active(machine::flag_approving))
                SESSION_LOG(logging::LL_NOTICE, "Administrator rejected us");
            else
                SESSION_LOG(logging::LL_NOTICE, "Server do not accept unknown agents");
            status("newbie request has been rejected", connection_errors::newbie_rejected);
            layer_.connection().disconnect(true);
            reply();
            return;
        }
        const bool current = layer_.version_at_least(3, 1);
        if (p.size() != (current ? 2u : 3u) || !runtime::lstr_t(p[0]).iequals("OK"))
            text_protocol_error::raise("unknown parameters in GOTIT command");
        layer_.machine().process(machine::ev_gotit);
        status("we have been approved", connection_errors::none);
        const std::string& id = p[1];
        std::string password;
        if (current) {
            password = c2s::open_password_body(layer_.connection(), body_);
        } else {
            layer_.warn_legacy_credentials("GOTIT");
            password = c2s::legacy_password(id, p[2]);
        }
        SESSION_LOG(logging::LL_DEBUG3, "New station registered as [%s]", id.c_str());
        layer_.set_credentials(id, password);
        layer_.notify([&](session_layer::events_t& s) { s.on_credentials(id.c_str(), password.c_str()); });
        layer_.send_session_cmd(cmd::make_command("START", {}));
        layer_.set_idle_timeout(login_idle);
        reply();
    }
};

class cmd_challenge : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        const auto p = split_params(params_, true);
        check_param_count_zu(1, p.size(), "CHALLENGE", 0);
        const connection_params_t record = layer_.server_info();
        const std::string answer = session_layer::challenge_answer(record.password, p[0]);
        if (!record.login.empty()) {
            layer_.machine().process(machine::ev_challenge);
            layer_.send_login(answer);
        } else {
            layer_.send_emplace(answer);
        }
    }
};

connection_errors classify(const std::string& reason)
{
    if (reason.compare(0, 12, "Blocked from") == 0)
        return connection_errors::account_blocked;
    if (reason == "Expired")
        return connection_errors::account_expired;
    if (reason == "Already logged in")
        return connection_errors::already_logged_in;
    if (reason == "Authorization failed")
        return connection_errors::authorization_failed;
    if (reason.find("overload") != std::string::npos)
        return connection_errors::try_later;
    return connection_errors::negotiation_error;
}

class cmd_authorize : public handler_t {
public:
    using handler_t::handler_t;
    void execute() override
    {
        layer_.machine().process(machine::ev_authorize_arrived);
        const auto p = split_params(params_, true);
        check_param_count("AUTHORIZE", p, 1, 0, true);
        if (p[0] == "goaway") {
            if (p.size() < 2)
                text_protocol_error::raise("not enough params for AUTHORIZE goaway");
            std::string reason = p[1];
            for (size_t i = 2; i < p.size(); ++i)
                reason += " " + p[i];
            status(reason, classify(reason));
            reply();
            return;
        }
        if (p[0] == "newbie") {
            layer_.machine().process(machine::ev_goto_newbie);
            status("became to a newbie", connection_errors::none);
            std::string station_id;
            if (layer_.version_at_least(2, 15)) {
                const connection_params_t record = layer_.server_info();
                station_id = !record.newbie_id.empty() ? record.newbie_id : record.login;
                if (station_id.empty()) {
                    station_id = session_layer::new_station_id();
                    layer_.set_station_id(station_id);
                }
            }
            layer_.send_newbie(station_id);
            reply();
            return;
        }
        if (p[0] == "OK") {
            layer_.machine().process(machine::ev_ready);
            status("connected successfully", connection_errors::none);
            if (p.size() != 3)
                text_protocol_error::raise("AUTHORIZE: OK requires 2 parameters");
            if (!layer_.version_at_least(3, 1)) {
                const uint32_t a = runtime::parse_hex(runtime::lstr_t(p[1]));
                const uint32_t b = runtime::parse_hex(runtime::lstr_t(p[2]));
                layer_.connection().start_filters(a, b);
            }
            layer_.raise_connection_event(connection_event::authorized);
            layer_.raise_result(connection_errors::none, "connected successfully");
            reply();
            layer_.set_idle_timeout(session_idle);
            layer_.send_netaddress();
            return;
        }
        text_protocol_error::raise("invalid server response, expected OK, newbie or goaway");
    }
};

// Application commands: passed up only while the session is ready.
class cmd_unknown_t : public session_layer::pass_up_handler {
public:
    using pass_up_handler::pass_up_handler;
    void on_header_parsed() override
    {
        layer_->machine().process(machine::ev_unknown_cmd);
        if (ready())
            pass_up_handler::on_header_parsed();
    }
    void on_transfer(uint32_t length, uint32_t received, uint32_t speed) override
    {
        if (ready())
            pass_up_handler::on_transfer(length, received, speed);
    }
    void execute() override
    {
        if (ready())
            pass_up_handler::execute();
    }

private:
    bool ready() const { return layer_->machine().is_flag_active(machine::flag_ready); }
};

using registrar_t = session_layer::registrar_t;
const registrar_t unknown_registration(&session_layer::make<cmd_unknown_t>);
const registrar_t registrations[] = {
    {"GOTIT", &session_layer::make<cmd_gotit>},
    {"CHALLENGE", &session_layer::make<cmd_challenge>},
    {"AUTHORIZE", &session_layer::make<cmd_authorize>},
};

}  // namespace

extern const int session_handlers_anchor;
const int session_handlers_anchor = 1;

}  // namespace network::proto::a2s
