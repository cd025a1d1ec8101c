// The cache manager's and the certificate manager's links reach the service
// owner's members: the io_context and the settings in force, the connector's
// GETCONFIG and SIGNCERT, the daemon link's reload request.

#include "agent/conf/effective_settings.hpp"
#include "agent/core/owner_cache.hpp"
#include "agent/core/server_connection.hpp"
#include "owner_fixture.hpp"
#include "runtime/crypto/gost_signature.hpp"

namespace {

TEST(owner_cache, every_call_reaches_its_member)
{
    configured_t h;
    auto& owner = *h.owner;
    auto& connector = owner.get_server_connection();
    owner_cache_t adapter(owner);
    qe::cache::owner_link_t& link = adapter;

    EXPECT_EQ(&link.get_io_context(), &owner.get_io_context());
    EXPECT_EQ(&link.settings(), &owner.get_config().settings());

    runtime::security::gost_signature_t key;
    key.generate();
    runtime::security::gost_cert_req_t request;
    std::string subject = "/CN=station/";
    request.create(key, subject);
    {
        sent_commands_t sent(connector);
        link.get_server_connection().send_get_config(145);
        EXPECT_EQ(sent.texts, std::vector<std::string>{"GETCONFIG 145\r\n"});
    }
    // SIGNCERT is sealed by the session it leaves in: it is told by the answer it awaits.
    std::vector<network::proto::a2s::sh_async_cmd> queued;
    connector.command_sink = [&](const network::proto::a2s::sh_async_cmd& command) { queued.push_back(command); };
    link.get_server_connection().send_sign_certificate(request);
    connector.command_sink = nullptr;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->reply_name(), "SIGNEDCERT");

    link.get_configd_tie().send_reload_request();
    ASSERT_TRUE(h.run_until([&] { return !h.received_with(out_t::RELOAD_REQUEST).empty(); }));
    EXPECT_EQ(h.received_with(out_t::RELOAD_REQUEST).back().app(), zv::APP_TALVID);
}

}  // namespace
