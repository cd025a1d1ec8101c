#include "proto/a2s/status_commands.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "proto/a2s/client.hpp"
#include "proto/a2s/command_items.hpp"
#include "proto/start/statics.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::a2s::commands {

namespace {

namespace logging = runtime::logging;
using w_t = command_items_t;
using self_t = const async_cmd;

// Packages that servers below 2.10 do not know.
bool own_package(const std::string& id) { return id == "20-zrvagntd" || id == "10-zrvupgrade"; }

// Each line that names a credential shows "***" after the name.
std::string masked_for_dump(const std::string& body)
{
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        end = end == std::string::npos ? body.size() : end + 1;
        std::string line = body.substr(at, end - at);
        size_t key = std::string::npos;
        for (const char* word : {"password", "passwd", "secret"}) {
            const runtime::lstr_t w(word);
            for (size_t i = 0; i + w.len <= line.size() && key == std::string::npos; ++i)
                if (runtime::lstr_t(line.data() + i, w.len).iequals(w))
                    key = i + w.len;
        }
        if (key != std::string::npos) {
            while (key < line.size() && (std::isalnum(static_cast<unsigned char>(line[key])) || line[key] == '_'))
                ++key;
            while (key < line.size() && std::strchr(" \t=:\"", line[key]))
                ++key;
            size_t stop = line.size();
            while (stop > key && (line[stop - 1] == '\n' || line[stop - 1] == '\r'))
                --stop;
            if (stop > key)
                line.replace(key, stop - key, "***");
        }
        out += line;
        at = end;
    }
    return out;
}

class download_cmd : public written_cmd, public download_target_t {
public:
    download_cmd(std::shared_ptr<void> keep, std::shared_ptr<body_writer_iface> pieces, done_t done, write_t write)
        : written_cmd("ARQ_UPDATE", "update_download", std::move(done), std::move(write), true),
          keep_(std::move(keep)),
          pieces_(std::move(pieces))
    {
    }
    std::shared_ptr<body_writer_iface> piece_writer() override { return pieces_; }

private:
    const std::shared_ptr<void> keep_;
    const std::shared_ptr<body_writer_iface> pieces_;
};

sh_async_cmd sysinfo(const char* state, const std::string& id, std::function<void(w_t&)> tail = {})
{
    return std::make_shared<written_cmd>("SYSINFORC", [=](w_t& w, self_t&) {
        w.q(state).q(id);
        if (tail)
            tail(w);
    });
}

}  // namespace

std::string security_id_t::to_text() const
{
    std::string out = "S-" + std::to_string(revision) + '-';
    if (authority < (uint64_t{1} << 32)) {
        out += std::to_string(authority);
    } else {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority & 0xFFFFFFFFFFFFull));
        out += hex;
    }
    for (const uint32_t sub : sub_authorities)
        out += '-' + std::to_string(sub);
    return out;
}

sh_async_cmd product_state(const std::string& name, const std::vector<product_state_t>& products, bool anf)
{
    return std::make_shared<written_cmd>(anf ? "ANF_STATE" : "PRODUCTSTATUS", [=](w_t& w, self_t& self) {
        w.q(name);
        for (const product_state_t& p : products) {
            if (!self.version_at_least(2, 10) && own_package(p.id))
                continue;
            std::string state(1, p.state);
            if (self.version_at_least(2, 20))
                state += p.flag ? '1' : '0';
            w.d(p.first).q(state);
            if (p.state != 'S')
                w.d(p.second);
            w.q(p.id);
        }
    });
}

sh_async_cmd agent_status(const std::string& text, uint32_t n)
{
    return std::make_shared<written_cmd>("AGENTSTATUS", [=](w_t& w, self_t& self) {
        w.q(text);
        if (self.version_at_least(3, 60))
            w.d(n);
    });
}

sh_async_cmd user_logon(const std::string& name, unsigned long a, runtime::timestamp_t time, unsigned long b,
                        const std::string& text, bool flag, const security_id_t* sid)
{
    const std::string sid_text = sid ? sid->to_text() : std::string();
    return std::make_shared<written_cmd>("USERLOGON", [=](w_t& w, self_t& self) {
        w.d(flag).q(name).d(a).t(time).d(b).q(text);
        if (self.version_at_least(3, 50))
            w.q(sid_text);
    });
}

sh_async_cmd geolocation(const std::string& a, int32_t n, const std::string& b)
{
    return std::make_shared<written_cmd>("GEOLOCATION", [=](w_t& w, self_t&) { w.d(n).r(a).r(b); });
}

sh_async_cmd station_link(std::string&& text, runtime::timestamp_t time, bool flag)
{
    return std::make_shared<written_cmd>(
        "STATIONLINK", [text = std::move(text), time, flag](w_t& w, self_t&) { w.q(text).t(time).d(flag); });
}

sh_async_cmd reboot_status(int32_t state)
{
    return std::make_shared<written_cmd>("REBOOTSTATUS", [=](w_t& w, self_t&) { w.d(state); });
}

sh_async_cmd deinstalled(const std::string& a, const std::string& b, done_t done)
{
    return std::make_shared<written_cmd>("DEINSTALLED", "deinstalled", std::move(done),
                                         [=](w_t& w, self_t&) { w.q(a).q(b); });
}

sh_async_cmd sysinfo_started(const std::string& id) { return sysinfo("START", id); }
sh_async_cmd sysinfo_stopped(const std::string& id) { return sysinfo("STOP", id); }
sh_async_cmd sysinfo_ok(const std::string& id, const std::string& text)
{
    return sysinfo("OK", id, [=](w_t& w) { w.q(text); });
}
sh_async_cmd sysinfo_failed(const std::string& id, const std::string& text)
{
    return sysinfo("FAIL", id, [=](w_t& w) { w.q(text); });
}
sh_async_cmd sysinfo_progress(const std::string& id, int32_t percent)
{
    return sysinfo("PROGRESS", id, [=](w_t& w) { w.d(percent); });
}

sh_async_cmd update_download(const std::string& name, uint64_t size, int32_t n, std::vector<uint8_t> data,
                             std::shared_ptr<void> keep, done_t done, uint32_t c, uint32_t d,
                             std::shared_ptr<body_writer_iface> pieces)
{
    auto body = std::make_shared<const std::string>(std::to_string(size) + ' ' + std::to_string(n) + ' ' +
                                                    std::string(data.begin(), data.end()));
    return std::make_shared<download_cmd>(std::move(keep), std::move(pieces), std::move(done), [=](w_t& w, self_t& self) {
        w.q(name);
        if (self.version_at_least(2, 20) && d != 0)
            w.q(std::to_string(c) + ':' + std::to_string(d));
        w.body(body);
        if (runtime::switches::flag("ZRVCSD_DUMP_REPO_COMMANDS"))
            if (auto h = logging::is_logged(logging::SS_P2TEXT_A2S, logging::LL_DEBUG3)) {
                const std::string shown = masked_for_dump(*body);
                logging::message(h, "%s body is:\n%.*s", "ARQ_UPDATE", static_cast<int>(shown.size()), shown.data());
            }
    });
}

}  // namespace network::proto::a2s::commands
