// The proxy password of PROXYLOGIN, sealed by the server with the key block
// of the agent's GETPROXYLOGIN, mutated: the input's first byte picks the
// protocol (bit 0: 3.62 with the station password's MAC, else 3.61), the rest
// are (position, xor) pairs applied to the sealed bytes. Under the MAC a
// changed password must never reach the signal; an unchanged one always
// must.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "proto/a2s/request_commands.hpp"
#include "proto/tests/a2s_stack.hpp"
#include "runtime/crypto/base64.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/logger.hpp"

using namespace network::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool with_mac = data[0] & 1;
    a2s_test::stack_t s;
    s.log_in(with_mac ? "3 62 AGENT" : "3 61 AGENT", {}, false);
    std::string opened;
    bool raised = false;
    s.client->on_proxy_login.connect([&](const std::string&, const std::string& password) {
        opened = password;
        raised = true;
    });
    s.client->send(std::make_shared<a2s::commands::get_proxy_login_t>());
    s.run();

    // The server's end: opens the block the agent sent and seals the password.
    const std::string sent = s.sent().back();
    const size_t head = sent.find("\r\n");
    if (head == std::string::npos || sent.size() < head + 4)
        std::abort();
    const std::string block = sent.substr(head + 2, sent.size() - head - 4);
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (with_mac)
        mac = std::make_shared<runtime::hmac_md5_t>("pw", 2);
    runtime::security::exchange::server end(a2s_test::server_key().key, runtime::lstr_t(block), mac);
    const std::string sealed = end.encrypt(runtime::lstr_t("proxy-pw"));
    std::string changed = sealed;
    for (size_t i = 1; i + 1 < size; i += 2)
        changed[data[i] % changed.size()] ^= static_cast<char>(data[i + 1]);
    std::string encoded;
    runtime::base64::encode(runtime::lstr_t(changed), encoded);
    s.server("PROXYLOGIN user " + encoded);

    if (changed == sealed) {
        if (!raised || opened != "proxy-pw")
            std::abort();
    } else if (with_mac && raised) {
        // With the MAC nothing changed may pass; without it (3.61) a changed
        // block only has to be handled without a fault.
        std::abort();
    }
    return 0;
}
