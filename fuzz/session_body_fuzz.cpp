// Sealed password bodies of GOTIT and EMPLACED, mutated: the station registers
// with a 3.62 server, which seals a password for the station's key block; the
// input's first byte picks the command, the rest are (position, xor) pairs
// applied to the sealed body. A changed body must be refused (VIOLATION, no
// credentials); an unchanged one must be accepted.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "proto/tests/fake_transformation.hpp"
#include "proto/a2s/session_layer.hpp"
#include "proto/tests/server_key.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/log/logger.hpp"

using namespace network::proto;

namespace {

struct above_t : a2s::session_layer::events_t {
    std::string credentials;
    void on_credentials(const char* id, const char* pw) override { credentials = std::string(id) + " " + pw; }
};

server_key_t& key()
{
    static server_key_t made;
    return made;
}

struct station_t {
    std::shared_ptr<fake_transformation_t> lower = std::make_shared<fake_transformation_t>();
    std::shared_ptr<above_t> above = std::make_shared<above_t>();
    std::shared_ptr<a2s::session_layer> layer = a2s::session_layer::create(lower);
    uint32_t seq = 0;

    void server(const std::string& line, const std::string& body = "", bool bodied = false)
    {
        std::string bytes = std::to_string(seq++) + " " + line;
        if (bodied) {
            const size_t blank = bytes.find(' ', bytes.find(' ') + 1);
            bytes.insert(blank == std::string::npos ? bytes.size() : blank, " T" + std::to_string(body.size()));
            bytes += "\r\n" + body;
        }
        lower->receive(bytes + "\r\n");
        lower->io.poll();
        lower->io.restart();
    }
    std::string last_body() const
    {
        const std::string& bytes = lower->sent.back().bytes;
        const size_t end = bytes.find("\r\n");
        return bytes.substr(end + 2, bytes.size() - end - 4);
    }
    bool violated() const
    {
        for (const auto& s : lower->sent)
            if (s.bytes.find(" VIOLATION ") != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool emplace = data[0] & 1;
    station_t s;
    connection_params_t params;
    params.certificates.insert(key().cert);
    params.machine_name = "fuzz";
    params.newbie_id = "nb-1";
    if (emplace) {
        params.group_id = "grp";
        params.password = "group pw";
    }
    s.layer->subscribe(s.above);
    s.layer->connect("tcp/127.0.0.1:2193", params);
    s.lower->io.poll();
    s.lower->io.restart();
    s.lower->connected();
    s.server("PROTOCOL 3 62 AGENT");
    uint32_t challenge[8];
    {
        const std::string& line = s.lower->sent[1].bytes;
        const size_t from = line.find("SIGNMESSAGE ") + 12;
        const std::string text = line.substr(from, line.find("\r\n") - from);
        auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(text), false);
        auto it = words.cbegin();
        cmd::handler::base_impl::parse_request_id(it, challenge);
    }
    s.server("SIGNATURE" + key().signature(challenge));
    if (emplace)
        s.server("CHALLENGE c");
    const std::string mac_key = emplace ? "group pw" : "nb-1";
    auto mac = std::make_shared<runtime::hmac_md5_t>(mac_key.data(), mac_key.size());
    runtime::security::exchange::server end(key().key, runtime::lstr_t(s.last_body()), mac);
    const std::string sealed = end.encrypt(runtime::lstr_t("issued-pw"));
    std::string body = sealed;
    for (size_t i = 1; i + 1 < size; i += 2)
        body[data[i] % body.size()] ^= static_cast<char>(data[i + 1]);
    s.server(emplace ? "EMPLACED OK station-1 x" : "GOTIT OK station-1", body, true);
    const bool accepted = s.above->credentials == "station-1 issued-pw";
    if (body == sealed ? !accepted || s.violated() : accepted || !s.violated())
        std::abort();
    return 0;
}
