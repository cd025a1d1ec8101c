// The agent's client over the whole stack and the stand-in transport, fed a
// sequence of operations at an agreed version picked by the first byte
// (bit 3: restricted). Each further operation starts with one byte:
//   0-4  a server command: the line up to '\n' (a first byte below 0x20
//        picks a registered name by index and the rest are the
//        parameters); with bit 4 of the operation byte a body follows, its
//        length in the next byte;
//   5    an agent request picked by the next byte (a request the server's
//        commands answer, GETTIME, GETPROXYLOGIN or an update download);
//   6    the answer to the last GETTIME, the next byte shifting the clock;
//   7    the test clock moves 21 s (ALIVE notices, idle timers, shaper,
//        the periodic senders);
//   8    the connection drops and the sequence ends.
// Whatever the server sends, nothing may crash, leak or be used after free.
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/timers/manual_time.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/tests/a2s_stack.hpp"
#include "proto/text/errors.hpp"
#include "runtime/time/time_units.hpp"

using namespace network::proto;
using proto_error_t = network::proto::exceptions_namespace::internal_parser_violation::shell;

namespace {

const char* const versions[] = {"2 20", "2 40", "3 0", "3 1", "3 40", "3 50", "3 61", "3 62"};
const char* const reply_words[] = {"CONFIG",     "PERUSERCFG", "PROFILECFG", "RIGHTS", "INSTALLLIST", "SCHEDULE",
                                   "PRODUCTSMETA", "QCHANGEACK", "PROXYLOGIN", "SIGNEDCERT", "CONFIGACCEPTED", ""};

// The names of every layer's registry, and one no layer knows.
const std::vector<std::string>& names()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out = a2s::client::registered_names();
        for (const auto& n : a2s::session_layer::registered_names())
            out.push_back(n);
        for (const auto& n : c2s::client_t::registered_names())
            out.push_back(n);
        out.push_back("SCANX");
        return out;
    }();
    return all;
}

struct waiting_cmd : a2s::simple_async_cmd {
    std::string reply;
    unsigned lane_;
    waiting_cmd(std::string reply, unsigned lane) : simple_async_cmd("GET", ""), reply(std::move(reply)), lane_(lane) {}
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return reply; }
    unsigned lane() const override { return lane_; }
};

struct sink_t : body_writer_iface {
    void write(const char*, size_t) override {}
};

struct download_cmd : waiting_cmd, a2s::download_target_t {
    download_cmd() : waiting_cmd("", 1) {}
    std::shared_ptr<body_writer_iface> piece_writer() override { return std::make_shared<sink_t>(); }
};

// Every callback set, so that the handlers that read only for a listener read.
void listen(a2s::client& c)
{
    auto q3 = [](const std::string&, const std::string&, unsigned long long) {};
    c.qclean_handler = q3;
    c.qrescan_handler = q3;
    c.qsendfile_handler = q3;
    c.qrestore_handler = [](const std::string&, const std::string&, const std::string&) {};
    c.qchangeack_handler = [](const std::string&, const std::string&) {};
    c.qsyncreq_handler = [] {};
    c.rate_group_handler = [](const std::string&, bool) {};
    c.netinst_id_resync_handler = [] {};
    c.message_handler = [](const std::string&, const std::string&, const std::string&, a2s::alert_type_t, long long,
                           const std::map<std::string, std::string>&) {};
    c.resetpwd_handler = [] {};
    c.appcontrol_handler = [](int, const std::string&, const cfg::appcontrol_args_t&) {};
    c.peruser_config_list_handler = [](const a2s::peruser_groups_t&) {};
    c.peruser_config_changed_handler = [](unsigned, const std::string&) {};
    c.profile_config_changed_handler = [](unsigned, const std::string&) {};
    c.signed_cert_handler = [](const std::vector<sh_certificate_t>&) {};
    c.sysinfo_start_handler = [] {};
    c.sysinfo_stop_handler = [] {};
    // Acknowledged environment hashes, so that FLATENVRC stores them.
    c.set_env_storage(std::make_shared<a2s_test::env_store_t>(), 2 * runtime::time::ticks_per_minute);
}

struct input_t {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string line()
    {
        std::string out;
        while (at < size && data[at] != '\n') {
            const char c = static_cast<char>(data[at++]);
            out += c == '\r' ? ' ' : c;  // one command per operation
        }
        ++at;
        return out;
    }
    std::string bytes(size_t n)
    {
        n = std::min(n, size - std::min(at, size));
        std::string out(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return out;
    }
};

std::shared_ptr<a2s::async_cmd> request(uint8_t pick)
{
    switch (pick % 6) {
    case 0:
        return a2s::commands::get_config(pick >> 3);
    case 1:
        return std::make_shared<a2s::commands::time_sync>();
    case 2:
        return std::make_shared<a2s::commands::get_proxy_login_t>();
    case 3:
        return std::make_shared<download_cmd>();
    case 4:
        return a2s::commands::q_change("1");
    default:
        return std::make_shared<waiting_cmd>(reply_words[(pick >> 3) % std::size(reply_words)], 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    input_t in{data, size};
    const uint8_t first = in.byte();
    network::timers::manual_time time;
    a2s_test::stack_t s;
    listen(*s.client);
    s.log_in(std::string(versions[first % 8]) + " AGENT", {}, first & 8);
    int advances = 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const unsigned kind = (op & 0x0f) % 9;
        if (kind <= 4) {
            std::string line = in.line();
            if (!line.empty() && static_cast<uint8_t>(line[0]) < 0x20)
                line = names()[static_cast<uint8_t>(line[0]) % names().size()] + line.substr(1);
            if (line.empty())
                continue;
            // A framing violation leaves the text layer after it has ended
            // the connection, as the transport underneath expects.
            try {
                if (op & 0x10)
                    s.server(line, in.bytes(in.byte()), true);
                else
                    s.server(line);
            } catch (const proto_error_t&) {
                s.run();
                break;
            }
        } else if (kind == 5) {
            s.client->send(request(in.byte()));
            s.run();
        } else if (kind == 6) {
            const auto sent = s.sent();
            const int64_t shift = static_cast<int8_t>(in.byte()) * 10'000'000LL;
            for (auto it = sent.rbegin(); it != sent.rend(); ++it)
                if (it->rfind("GETTIME ", 0) == 0) {
                    const long long echoed = std::stoll(it->substr(8));
                    s.server("TIME " + std::to_string(echoed) + " " + std::to_string(echoed + shift));
                    break;
                }
        } else if (kind == 7) {
            if (++advances > 3)
                continue;
            time.advance(21 * runtime::time::ticks_per_second);
            network::timers::run_until(
                s.lower->io, [] { return false; }, std::chrono::milliseconds(1));
        } else {
            s.lower->disconnected();
            s.run();
            break;
        }
    }
    return 0;
}
