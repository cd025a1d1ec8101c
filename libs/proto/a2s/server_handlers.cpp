// The handlers of the server's commands to the agent. Each checks the
// command's parameters and then raises a signal of the client, calls one of
// its callbacks, finishes the agent command that waits for this answer or
// sends an agent command; none keeps state between commands. The table at
// the end names every handled command with its parameter count, whether it
// carries a body and whether a restricted client ignores it.
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proto/a2s/client.hpp"
#include "proto/a2s/detail/log.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/cfg/config_limits.hpp"
#include "proto/cmd/alive_sender.hpp"
#include "proto/cmd/number_param.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/crypto/base64.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::cmds {

namespace {

namespace logging = runtime::logging;
using exceptions_namespace::text_protocol_error;
using params_t = std::vector<std::string>;

// How a command's split parameters are counted.
struct count_t {
    enum kind_t { none, exactly, at_least, between, one_of } kind = none;
    unsigned a = 0, b = 0;
};
constexpr count_t no_check{};
constexpr count_t exactly(unsigned n) { return {count_t::exactly, n, 0}; }
constexpr count_t at_least(unsigned n) { return {count_t::at_least, n, 0}; }
constexpr count_t between(unsigned a, unsigned b) { return {count_t::between, a, b}; }
constexpr count_t one_of(unsigned a, unsigned b) { return {count_t::one_of, a, b}; }

// Whether a descriptor follows: never, always, or from a protocol version.
struct body_t {
    bool carried = false;
    unsigned major = 0, minor = 0;
};
constexpr body_t no_body{};
constexpr body_t body_from(unsigned major, unsigned minor) { return {true, major, minor}; }

struct row_t {
    const char* name;
    client::ctor_t make;
    count_t count;
    body_t body;
    bool restricted;  // ignored while the client is restricted
};

const row_t* find_row(const std::string& name);

// The shared steps of the handlers.
class handler_t : public cmd::handler::base_impl {
public:
    explicit handler_t(client* c) : client_(c) {}

    bool begin(const std::string& name) override
    {
        row_ = find_row(name);
        return wants_body_descriptor();
    }
    bool wants_body_descriptor() override
    {
        const body_t& body = row_->body;
        return body.carried && client_->server_version_at_least(body.major, body.minor);
    }
    void execute() override
    {
        if (row_->restricted && client_->restricted) {
            A2S_LOG(logging::LL_WARNING, "%s: Ignore unexpected %s", client_->name().c_str(), row_->name);
            return;
        }
        params_t p;
        if (row_->count.kind != count_t::none) {
            p = split_params(params_, true);
            check(p, row_->count);
        }
        run(p);
    }

    // The parameter text as received.
    std::string whole() const { return params_.to_string(); }
    // The parameter text decoded as one piece, blanks kept.
    std::string dequoted() const
    {
        std::string out;
        runtime::quote::dequote(params_, out);
        return out;
    }

protected:
    // The split parameters when the row counts them, else empty.
    virtual void run(const params_t& p) = 0;

    void check(const params_t& p, const count_t& count) const
    {
        switch (count.kind) {
        case count_t::none:
            break;
        case count_t::exactly:
            check_param_count_zu(count.a, p.size(), row_->name, 0);
            break;
        case count_t::at_least:
            check_param_count_zu(count.a, p.size(), row_->name, 1);
            break;
        case count_t::between:
            check_param_count(row_->name, p, count.a, count.b, true);
            break;
        case count_t::one_of:
            check_param_count(row_->name, p, count.a, count.b, false);
            break;
        }
    }
    // The lane-0 command that waits for `word`; a missing or different one
    // is a protocol error.
    sh_async_cmd expect(const char* word) const
    {
        sh_async_cmd waiting = client_->machine().current_command(0);
        if (!waiting || waiting->reply_name() != word)
            text_protocol_error::raise("unexpected %s", word);
        return waiting;
    }
    // Finishes the waiting command and lets it go; before the content is
    // delivered, so that its completion has run when the subscribers see
    // the content.
    void finish(sh_async_cmd& waiting) const
    {
        waiting->succeeded_ = true;
        waiting.reset();
        client_->machine().ev_async_got_reply(0, true);
    }
    void answer(const char* word) const
    {
        sh_async_cmd waiting = expect(word);
        finish(waiting);
    }

    client* client_;
    const row_t* row_ = nullptr;
};

// A parameter as a log line may quote it.
std::string shown(const std::string& parameter) { return wire_text(runtime::lstr_t(parameter)); }

// Names no layer registers end the connection.
class cmd_unknown_t : public cmd::handler::base_impl {
public:
    explicit cmd_unknown_t(client*) {}
    bool begin(const std::string& name) override
    {
        text_protocol_error::raise("unknown command %s", wire_text(runtime::lstr_t(name)).c_str());
    }
    void on_header_parsed() override { text_protocol_error::raise("unknown command"); }
    void execute() override { text_protocol_error::raise("unknown command"); }
};

// A command that has no effect on the agent.
class cmd_nothing : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override {}
};

// Answer of every agent command that waits for ACCEPTED or for any answer.
class cmd_accepted : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (const sh_async_cmd waiting = client_->machine().current_command(0))
            waiting->succeeded_ = true;
        client_->machine().ev_async_got_reply(0, true);
    }
};

// Raises `Signal` with the parameter text in the form `Text` gives.
template <client::signal_t<const std::string&> client::*Signal, std::string (handler_t::*Text)() const>
class text_signal : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { (client_->*Signal)((this->*Text)()); }
};
using cmd_scan = text_signal<&client::on_scan, &handler_t::dequoted>;
using cmd_unixqeskan = text_signal<&client::on_unixqeskan, &handler_t::dequoted>;
using cmd_macqeskan = text_signal<&client::on_macqeskan, &handler_t::dequoted>;
using cmd_uninstall = text_signal<&client::on_uninstall, &handler_t::whole>;
using cmd_execute_job = text_signal<&client::on_execute_job, &handler_t::whole>;

// Calls `Callback` when it is set.
template <std::function<void()> client::*Callback>
class call_callback : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (client_->*Callback)
            (client_->*Callback)();
    }
};
using cmd_netinst_id_resync = call_callback<&client::netinst_id_resync_handler>;
using cmd_qsyncreq = call_callback<&client::qsyncreq_handler>;
using cmd_resetpwd = call_callback<&client::resetpwd_handler>;

// QCLEAN, QRESCAN and QSENDFILE: two texts and a decimal number.
template <client::quarantine_handler_t client::*Callback>
class cmd_quarantine : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        if (client_->*Callback)
            (client_->*Callback)(p[0], p[1], cmd::decimal_param<unsigned long long>(p[2]));
    }
};
using cmd_qclean = cmd_quarantine<&client::qclean_handler>;
using cmd_qrescan = cmd_quarantine<&client::qrescan_handler>;
using cmd_qsendfile = cmd_quarantine<&client::qsendfile_handler>;

class cmd_qrestore : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        if (client_->qrestore_handler)
            client_->qrestore_handler(p[0], p[1], p[3]);
    }
};

// The answer of QCHANGE; the two texts are kept when exactly two came.
class cmd_qchange_ack : public handler_t {
public:
    using handler_t::handler_t;
    void on_header_parsed() override
    {
        const params_t p = split_params(params_, true);
        if (p.size() == 2) {
            first_ = p[0];
            second_ = p[1];
        }
    }
    void run(const params_t&) override
    {
        answer("QCHANGEACK");
        if (client_->qchangeack_handler && !first_.empty() && !second_.empty())
            client_->qchangeack_handler(first_, second_);
    }

private:
    std::string first_, second_;
};

class cmd_qeskan : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override { client_->on_qeskan(p[0]); }
};

class cmd_break_scan : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        child_type_t kind = 0;
        try {
            kind = cmd::decimal_param<unsigned int>(p[0]);
        } catch (const boost::bad_lexical_cast&) {
            text_protocol_error::raise("error during processing breakscan type");
        }
        client_->on_break_scan(kind);
    }
};

class cmd_schedule : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        answer("SCHEDULE");
        client_->on_schedule(whole());
    }
};

// A change notice: asks again with the request `Make` gives.
template <sh_async_cmd (*Make)()>
class cmd_changed : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { client_->send(Make()); }
};
using cmd_schedule_changed = cmd_changed<&commands::get_schedule>;
using cmd_rights_changed = cmd_changed<&commands::get_rights>;
using cmd_install_list_changed = cmd_changed<&commands::get_install_list>;

class cmd_config_changed : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        client_->send(commands::get_config(cmd::decimal_param<unsigned int>(p[0])));
    }
};

// The answer of GETTIME: the agent's echoed send time and the server's time.
// Three round trips are measured with one request, then the offset is
// passed on, with whether the clock is to be set.
constexpr int64_t ticks_per_microsecond = runtime::time::ticks_per_second / 1000000;

class cmd_time : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        const auto request = std::dynamic_pointer_cast<commands::time_sync>(client_->machine().current_command(0));
        if (!request || request->reply_name() != "TIME")
            text_protocol_error::raise("unexpected %s", "TIME");
        long long echoed = 0, server_time = 0;
        try {
            echoed = boost::lexical_cast<long long>(p[0]);
            server_time = boost::lexical_cast<long long>(p[1]);
        } catch (const boost::bad_lexical_cast&) {
            text_protocol_error::raise("bad TIME command params");
        }
        request->add_sample(static_cast<uint64_t>(echoed));
        if (!request->complete()) {
            client_->send(request);
            client_->machine().ev_async_got_reply(0, true);
            return;
        }
        const int64_t now = runtime::timestamp_t::now().value;
        const int64_t half_rtt = request->mean_half_rtt();
        const time_decision_t decision = decide_time_sync(now, server_time, half_rtt);
        request->succeeded_ = true;
        if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_DEBUG))
            logging::message(h, "Server UTC time is %s, client UTC time is %s, RTT is %s mks, offset is %s mks",
                             runtime::timestamp_t(server_time).to_text(true).c_str(),
                             runtime::timestamp_t(echoed).to_text(true).c_str(),
                             std::to_string(half_rtt / ticks_per_microsecond).c_str(),
                             std::to_string(decision.offset / ticks_per_microsecond).c_str());
        if (decision.reason)
            A2S_LOG(logging::LL_DEBUG3, "%s", decision.reason);
        client_->on_time_sync(decision.offset, decision.apply);
        if (decision.apply)
            client_->on_time_offset(decision.offset);
        client_->machine().ev_async_got_reply(0, true);
    }
};

// CONFIG, PERUSERCFG and PROFILECFG: sequence reference, component, then
// the configuration as the body (from 3.50) or as the rest of the line.
template <client::signal_t<unsigned, unsigned, const cfg::config_t&> client::*Signal>
class cmd_config_base : public handler_t {
public:
    using handler_t::handler_t;
    // A body too long for any configuration is refused before it is kept.
    void on_header_parsed() override
    {
        if (wants_body_descriptor())
            cfg::check_config_size(body_length_);
    }
    void run(const params_t&) override
    {
        const char* word = row_->name;
        sh_async_cmd waiting = expect(word);
        runtime::lstr_t rest = params_;
        const unsigned seq_ref = number(rest, "SeqRef");
        const unsigned component = number(rest, "Component");
        runtime::lstr_t text = rest;
        if (wants_body_descriptor()) {
            if (!rest.empty())
                text_protocol_error::raise("more than 2 parameters found in \"%s\" command", word);
            text = runtime::lstr_t(body_.data(), body_.size());
        }
        cfg::config_t tree;
        tree.parse(text, format(component));
        // Logged as read, credentials masked: the received text itself may
        // carry them in any of the three forms. A long one is cut.
        if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_TRACE3)) {
            const std::string shown = cut_for_log(masked_config_text(tree, format(component)));
            logging::message(h, "%s: %s %u -> %.*s", client_->name().c_str(), word, component,
                             static_cast<int>(shown.size()), shown.data());
        }
        tree.dump("Config from server");
        finish(waiting);
        (client_->*Signal)(seq_ref, component, tree);
    }

private:
    static unsigned number(runtime::lstr_t& rest, const char* name)
    {
        return static_cast<unsigned>(
            cmd::number_param(rest.next_token(runtime::consts::lstr_WS), name, typeid(uint32_t)));
    }
    // The server writes a configuration in the form the agent saves it in.
    int format(unsigned component) const
    {
        return commands::save_config_format(component, client_->protocol_major(), client_->protocol_minor());
    }
};
using cmd_config = cmd_config_base<&client::on_config>;
using cmd_perusercfg = cmd_config_base<&client::on_peruser_config>;
using cmd_profilecfg = cmd_config_base<&client::on_profile_config>;

// The answer of SAVECONFIG and SAVECONFIGDIFF: accepted exactly with "OK".
class cmd_config_accepted : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        const bool accepted = p[0] == "OK";
        if (const sh_async_cmd waiting = client_->machine().current_command(0); waiting && accepted)
            waiting->succeeded_ = true;
        client_->machine().ev_async_got_reply(0, accepted);
    }
};

class cmd_install_list : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        params_t p = split_params(params_, true);
        answer("INSTALLLIST");
        client_->on_install_list(p);
    }
};

// PERUSERCFGCHANGED and PROFILECFGCHANGED: component and name.
template <std::function<void(unsigned, const std::string&)> client::*Callback>
class cmd_cfg_changed : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (!(client_->*Callback))
            return;
        const params_t p = split_params(params_, true);
        check(p, exactly(2));
        unsigned component = 0;
        try {
            component = static_cast<unsigned>(runtime::numbers::parse(runtime::lstr_t(p[0]), 0, typeid(uint32_t)));
        } catch (const exceptions::impl::exception::shell& e) {
            text_protocol_error::raise("unable to decode component number because of %s", e.what());
        }
        (client_->*Callback)(component, p[1]);
    }
};
using cmd_perusercfgchanged = cmd_cfg_changed<&client::peruser_config_changed_handler>;
using cmd_profilecfgchanged = cmd_cfg_changed<&client::profile_config_changed_handler>;

class cmd_admin_message : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        client_->on_admin_message(whole());
        if (p.size() == 10)
            client_->send(commands::admin_msg_accepted(p[9]));
    }
};

class cmd_reboot_system : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override { client_->on_reboot_system(p[0], boost::lexical_cast<int>(p[1])); }
};

class cmd_offline : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        client_->inject_cmd(p[1]);
        client_->send(commands::offline_done(p[0]));
    }
};

class cmd_sysinfo_t : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        if (p[0] != "START" && p[0] != "STOP")
            text_protocol_error::raise("unexpected SYSINFO command \"%.*s\"", static_cast<int>(p[0].size()),
                                       p[0].data());
        const auto& handler = p[0] == "START" ? client_->sysinfo_start_handler : client_->sysinfo_stop_handler;
        if (handler)
            handler();
    }
};

bool dump_repo_commands()
{
    static const bool on = runtime::switches::flag("ZRVCSD_DUMP_REPO_COMMANDS");
    return on;
}

// Reads a number with the automatic radix; false (logged) when it does not read.
template <class T>
bool read_number(const char* command, const char* what, const std::string& text, T& out)
{
    try {
        out = static_cast<T>(runtime::numbers::parse(runtime::lstr_t(text), 0, typeid(T)));
        return true;
    } catch (const exceptions::impl::exception::shell& e) {
        A2S_LOG(logging::LL_ERROR, "%s: Invalid \"%s\" because of %s", command, what,
                wire_text(runtime::lstr_t(e.what())).c_str());
        return false;
    }
}

class cmd_ccontrol : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        uint32_t component = 0, action = 0;
        if (read_number("CCONTROL", "Component", p[0], component) && read_number("CCONTROL", "Action", p[1], action))
            client_->on_component_control(component, static_cast<cmp_control_t>(action));
    }
};

class cmd_message : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (!client_->server_version_at_least(3, 1))
            return;
        const params_t p = split_params(params_, true);
        check(p, exactly(5));
        uint32_t type = 0;
        int64_t timestamp = 0;
        if (!read_number("MESSAGE", "Type", p[3], type))
            return;
        try {
            timestamp = runtime::numbers::parse_signed(runtime::lstr_t(p[4]), 0, typeid(int64_t));
        } catch (const exceptions::impl::exception::shell& e) {
            A2S_LOG(logging::LL_ERROR, "%s: Invalid \"%s\" because of %s", "MESSAGE", "Timestamp",
                    wire_text(runtime::lstr_t(e.what())).c_str());
            return;
        }
        const auto fields = parse_message_body(runtime::lstr_t(body_.data(), body_.size()));
        if (client_->message_handler)
            client_->message_handler(p[0], p[1], p[2], static_cast<alert_type_t>(type), timestamp, fields);
    }
};

class cmd_primary_group_changed : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { client_->on_primary_group_changed(); }
};

class cmd_force_update : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override { client_->on_force_update(force_update_mode(p[0])); }
};

class cmd_wrong_bases : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { client_->on_force_update(update_wrong_bases); }
};

// An update offer: its name, then the file list and the products
// description in the body.
class cmd_on_snf_update : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        const runtime::lstr_t body(body_.data(), body_.size());
        if (dump_repo_commands())
            if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_DEBUG3)) {
                const std::string masked = wire_text(runtime::lstr_t(mask_secrets(body)), SIZE_MAX);
                logging::message(h, "%s: %s body is:\n%.*s", client_->name().c_str(), "SNF_UPDATE",
                                 static_cast<int>(masked.size()), masked.data());
            }
        snf_update_t offer = parse_snf_update_body(body);
        client_->on_snf_update(p[0], offer.number, offer.value, offer.files, offer.description);
    }
};

class cmd_productsmeta : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        answer("PRODUCTSMETA");
        client_->on_products_meta(std::string(body_.begin(), body_.end()));
    }
};

class cmd_on_snf_update_list : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { client_->on_snf_update_list(split_params(params_, true)); }
};

class cmd_on_snf_error : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        client_->on_snf_error(p[0], p[2]);
        const sh_async_cmd download = client_->machine().current_command(1);
        if (download && download->want_reply())
            client_->machine().ev_async_got_reply(1, false);
    }
};

class cmd_rights : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        sh_async_cmd waiting = expect("RIGHTS");
        rights::rights_t rights;
        rights.from_text(whole());
        finish(waiting);
        client_->on_rights(rights);
    }
};

// The answer of GETPROXYLOGIN: the user and the password sealed with the
// request's key exchange. The password is never logged.
class cmd_proxy_login : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        sh_async_cmd waiting = expect("PROXYLOGIN");
        // Kept past the finish: its key exchange opens the password.
        const auto exchange = exchange_of(waiting);
        finish(waiting);
        const params_t p = split_params(params_, true);
        check(p, between(0, 2));
        if (p.size() < 2) {
            client_->on_proxy_login(std::string(), std::string());
            return;
        }
        if (!exchange)
            text_protocol_error::raise("unexpected %s", "PROXYLOGIN");
        std::string sealed;
        runtime::lstr_t encoded(p[1]);
        runtime::base64::decode(encoded, sealed);
        runtime::lstr_t data(sealed);
        const auto plain = exchange->decrypt(data);
        const std::string password(reinterpret_cast<const char*>(plain.data.get()), plain.length);
        client_->on_proxy_login(p[0], password);
    }

private:
    static std::shared_ptr<runtime::security::exchange::client> exchange_of(const sh_async_cmd& waiting)
    {
        const auto* request = dynamic_cast<const commands::get_proxy_login_t*>(waiting.get());
        return request ? request->exchange() : nullptr;
    }
};

// The server's bandwidth group and whether it has full remote access.
class cmd_rate_group : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        // A negative number is no access flag the server may mean.
        if (p[1].starts_with('-'))
            text_protocol_error::raise("invalid \"%s\" command \"%.*s\"", "RATEGROUP", static_cast<int>(p[1].size()),
                                       p[1].data());
        const bool full = p[1] == "1";
        client_->restricted = !full;
        if (client_->rate_group_handler)
            client_->rate_group_handler(p[0], full);
        client_->send_sftpvfslist();
    }
};

class cmd_alive : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t& p) override
    {
        A2S_LOG(logging::LL_DEBUG2, "File tranfer \"%s\" is alive (%s bytes loaded, %s cps)", shown(p[2]).c_str(),
                shown(p[0]).c_str(), shown(p[1]).c_str());
    }
};

class cmd_flatenvrc : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override { client_->on_flatenvrc(split_params(params_, true)); }
};

// Counts a body nobody takes.
class ignoring_body_writer : public body_writer_iface {
public:
    void write(const char*, size_t) override {}
};

// The data of an SFTP session on the named view; without a registration the
// body is read and dropped.
class cmd_sftp_t : public handler_t {
public:
    using handler_t::handler_t;
    void on_header_parsed() override
    {
        const params_t p = split_raw(params_);
        check_param_count_zu(1, p.size(), "SFTP", 0);
        sftp::vfs_registry_t* registry = client_->sftp_registry();
        writer_ = registry ? registry->make_body_writer(p[0]) : nullptr;
        if (writer_)
            client_->set_body_writer(writer_);
        else
            client_->set_body_writer(std::make_shared<ignoring_body_writer>());
    }
    void run(const params_t&) override
    {
        if (writer_)
            writer_->complete();
    }

private:
    std::shared_ptr<sftp::if_body_writer_t> writer_;
};

class cmd_appcontrol : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (!client_->appcontrol_handler)
            return;
        const params_t p = split_params(params_, true);
        check_param_count_zu(2, p.size(), "APPCONTROL", 1);
        const runtime::lstr_t action(p[0]);
        if (action.iequals(runtime::lstr_t("GENERATE"))) {
            runtime::lstr_t rest = params_;
            for (int i = 0; i < 2; ++i) {
                rest.skip(' ');
                rest.cut(' ', false);
            }
            client_->appcontrol_handler(0, p[1], cfg::appcontrol_args_t::from_params(rest));
        } else if (action.iequals(runtime::lstr_t("FORGET"))) {
            client_->appcontrol_handler(1, p[1], cfg::appcontrol_args_t());
        } else {
            text_protocol_error::raise("invalid \"%s\" command \"%.*s\"", "APPCONTROL", static_cast<int>(p[0].size()),
                                       p[0].data());
        }
    }
};

class cmd_perusercfglist : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        if (client_->peruser_config_list_handler)
            client_->peruser_config_list_handler(parse_peruser_config_list(split_params(params_, true)));
    }
};

// The certificates signed for the agent's request; from 3.62 authenticated
// by the HMAC of the body under the station password.
class cmd_signedcert_t : public handler_t {
public:
    using handler_t::handler_t;
    void run(const params_t&) override
    {
        const params_t p = split_params(params_, true);
        const bool authenticated = client_->server_version_at_least(3, 62);
        check_param_count_zu(authenticated ? 1 : 0, p.size(), "SIGNEDCERT", 0);
        const auto debug = debug_log();
        if (authenticated) {
            const std::string password = client_->session().server_info().password;
            runtime::hmac_md5_t mac(password.data(), password.size());
            mac.compute(body_.data(), body_.size());
            if (debug) {
                logging::message(debug, "HMAC-%s (lcl): %s", mac.name(), mac.hex_digest());
                logging::message(debug, "HMAC-%s (rmt): %s", mac.name(), shown(p[0]).c_str());
            }
            if (!same_hex(mac.hex_digest(), p[0]))
                text_protocol_error::raise("signed certificate is not authentic");
        }
        const auto certificates = certificate_list_from_text(runtime::lstr_t(body_.data(), body_.size()));
        if (debug)
            for (const auto& certificate : certificates) {
                std::string text;
                certificate->print(text);
                logging::message(debug, "%s", text.c_str());
            }
        // The waiting request is looked for only once the answer is known good.
        sh_async_cmd waiting = expect("SIGNEDCERT");
        finish(waiting);
        if (client_->signed_cert_handler)
            client_->signed_cert_handler(certificates);
    }

private:
    // Hexadecimal texts equal without regard to case, in constant time.
    static bool same_hex(const std::string& own, std::string remote)
    {
        if (remote.size() != own.size())
            return false;
        for (char& c : remote)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return CRYPTO_memcmp(own.data(), remote.data(), own.size()) == 0;
    }
    static logging::handle_t debug_log()
    {
        static const bool on = runtime::switches::flag("ZRVCSD_PROTO_DEBUG");
        return on ? logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_DEBUG) : logging::handle_t();
    }
};

// A piece of the file the lane-1 download asked for. Refused before its
// body is read when no download waits: the piece would have nowhere to go.
class cmd_srs_update_t : public handler_t {
public:
    using handler_t::handler_t;
    void on_header_parsed() override
    {
        const sh_async_cmd waiting = client_->machine().current_command(1);
        auto* download = dynamic_cast<download_target_t*>(waiting.get());
        std::shared_ptr<body_writer_iface> pieces = download ? download->piece_writer() : nullptr;
        if (!pieces)
            text_protocol_error::raise("unexpected %s", "SRS_UPDATE");
        piece_ = parse_srs_update(params_, client_->protocol_major(), client_->protocol_minor());
        client_->set_body_writer(std::move(pieces));
        const std::weak_ptr<client> weak = client_->weak_from_this();
        add_watcher(alive_sender::create(
            client_->executor(), "update",
            [weak](network::request_queue&& notice) {
                if (const auto c = weak.lock())
                    c->send_raw(std::move(notice));
            },
            20 * runtime::time::ticks_per_second));
    }
    void run(const params_t&) override
    {
        if (client_->server_version_at_least(3, 1)) {
            if (piece_.acknowledge)
                acknowledge(std::string(), body_length_);
            if (!piece_.finish)
                return;
        } else if (client_->server_version_at_least(2, 9)) {
            if (client_->server_version_at_least(2, 33))
                acknowledge(piece_.range, piece_.end - piece_.start);
            else
                client_->send_ack_range(std::make_shared<range_metadata_t>(seq_, piece_.range));
            if (piece_.end != piece_.total)
                return;
        }
        if (const sh_async_cmd download = client_->machine().current_command(1))
            download->succeeded_ = true;
        client_->machine().ev_async_got_reply(1, true);
    }

private:
    void acknowledge(const std::string& range, uint32_t size)
    {
        client_->shaper()->enqueue_down(client_->shared_from_this(), std::make_shared<range_metadata_t>(seq_, range),
                                        size, *shaper::empty_bandwidths);
    }

    srs_update_t piece_;
};

template <class Cmd>
cmd::handler::base_impl* make(client* c)
{
    return new Cmd(c);
}

const row_t server_commands[] = {
    // name, handler, parameters, body, ignored while restricted
    {"ADMINMESSAGE", &make<cmd_admin_message>, between(8, 10), no_body, false},
    {"SCAN", &make<cmd_scan>, no_check, no_body, false},
    {"QESKAN", &make<cmd_qeskan>, exactly(2), no_body, false},
    {"UNIXQESKAN", &make<cmd_unixqeskan>, no_check, no_body, false},
    {"MACQESKAN", &make<cmd_macqeskan>, no_check, no_body, false},
    {"BREAKSCAN", &make<cmd_break_scan>, between(1, 1), no_body, false},
    {"INTERRUPTSCAN", &make<cmd_nothing>, no_check, no_body, false},
    {"UNINSTALL", &make<cmd_uninstall>, one_of(1, 5), no_body, false},
    {"PGROUPCHANGED", &make<cmd_primary_group_changed>, no_check, no_body, false},
    {"SETAGENTSTARTUP", &make<cmd_nothing>, no_check, no_body, false},
    {"OFFLINE", &make<cmd_offline>, exactly(2), no_body, false},
    {"SNF_UPDATE_LIST", &make<cmd_on_snf_update_list>, no_check, no_body, false},
    {"SNF_UPDATE", &make<cmd_on_snf_update>, exactly(1), body_from(0, 0), false},
    {"FORCEUPDATE", &make<cmd_force_update>, exactly(1), no_body, false},
    {"WRONGBASES", &make<cmd_wrong_bases>, no_check, no_body, false},
    {"ACCEPTED", &make<cmd_accepted>, no_check, no_body, false},
    {"CONFIGACCEPTED", &make<cmd_config_accepted>, at_least(1), no_body, false},
    {"EMAILS", &make<cmd_nothing>, no_check, no_body, false},
    {"CONFIG", &make<cmd_config>, no_check, body_from(3, 50), false},
    {"PERUSERCFG", &make<cmd_perusercfg>, no_check, body_from(3, 50), false},
    {"PROFILECFG", &make<cmd_profilecfg>, no_check, body_from(3, 50), false},
    {"INSTALLLIST", &make<cmd_install_list>, no_check, no_body, false},
    {"RIGHTS", &make<cmd_rights>, no_check, no_body, false},
    {"PROXYLOGIN", &make<cmd_proxy_login>, no_check, no_body, false},
    {"SCHEDULE", &make<cmd_schedule>, no_check, no_body, false},
    {"EXECUTEJOB", &make<cmd_execute_job>, no_check, no_body, true},
    {"EMAILSCHANGED", &make<cmd_nothing>, no_check, no_body, false},
    {"CONFIGCHANGED", &make<cmd_config_changed>, at_least(1), no_body, false},
    {"RIGHTSCHANGED", &make<cmd_rights_changed>, no_check, no_body, false},
    {"INSTALLCHANGED", &make<cmd_install_list_changed>, no_check, no_body, false},
    {"SCHEDULECHANGED", &make<cmd_schedule_changed>, no_check, no_body, false},
    {"TIME", &make<cmd_time>, exactly(2), no_body, false},
    // The form is read before the body: 1, 4 or 2 parameters by version.
    {"SRS_UPDATE", &make<cmd_srs_update_t>, no_check, body_from(0, 0), false},
    {"QCHANGEACK", &make<cmd_qchange_ack>, no_check, no_body, false},
    {"QCLEAN", &make<cmd_qclean>, between(3, 3), no_body, false},
    {"QRESCAN", &make<cmd_qrescan>, between(3, 3), no_body, false},
    {"QRESTORE", &make<cmd_qrestore>, between(4, 4), no_body, false},
    {"QSENDFILE", &make<cmd_qsendfile>, between(3, 3), no_body, false},
    {"QSYNCREQ", &make<cmd_qsyncreq>, no_check, no_body, false},
    {"RATEGROUP", &make<cmd_rate_group>, exactly(2), no_body, false},
    {"NETINSTIDRESYNC", &make<cmd_netinst_id_resync>, no_check, no_body, false},
    // MESSAGE counts its parameters only from the version that carries its body.
    {"MESSAGE", &make<cmd_message>, no_check, body_from(3, 1), false},
    {"REBOOTSYSTEM", &make<cmd_reboot_system>, exactly(2), no_body, true},
    {"ALIVE", &make<cmd_alive>, exactly(3), no_body, false},
    {"SNF_ERROR", &make<cmd_on_snf_error>, exactly(3), no_body, false},
    {"PRODUCTSMETA", &make<cmd_productsmeta>, no_check, body_from(0, 0), false},
    {"RESETPWD", &make<cmd_resetpwd>, no_check, no_body, true},
    {"CCONTROL", &make<cmd_ccontrol>, exactly(2), no_body, false},
    {"FLATENVRC", &make<cmd_flatenvrc>, no_check, no_body, false},
    {"SFTP", &make<cmd_sftp_t>, no_check, body_from(0, 0), false},
    // Counted only when the agent core listens.
    {"APPCONTROL", &make<cmd_appcontrol>, no_check, no_body, false},
    {"PERUSERCFGLIST", &make<cmd_perusercfglist>, no_check, no_body, false},
    {"PERUSERCFGCHANGED", &make<cmd_perusercfgchanged>, no_check, no_body, false},
    {"PROFILECFGCHANGED", &make<cmd_profilecfgchanged>, no_check, no_body, false},
    // The count depends on the version: 1 from 3.62, else none.
    {"SIGNEDCERT", &make<cmd_signedcert_t>, no_check, body_from(0, 0), false},
    {"SYSINFO", &make<cmd_sysinfo_t>, exactly(1), no_body, true},
};

const row_t* find_row(const std::string& name)
{
    const auto found = std::find_if(std::begin(server_commands), std::end(server_commands),
                                    [&](const row_t& row) { return name == row.name; });
    if (found == std::end(server_commands))
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "server command row");
    return found;
}

struct registration_t {
    registration_t()
    {
        client::register_unknown_handler(&make<cmd_unknown_t>);
        for (const row_t& row : server_commands)
            client::register_handler(row.name, row.make);
    }
} const registration;

}  // namespace

}  // namespace network::proto::a2s::cmds

namespace network::proto::a2s {
extern const int server_handlers_anchor;
const int server_handlers_anchor = 1;
}  // namespace network::proto::a2s
