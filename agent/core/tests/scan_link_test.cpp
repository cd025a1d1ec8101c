// The scanning services' daemon link over the real configuration-daemon link
// of a service owner: the connector's socket-path request and answer as the
// daemon sees them, connected to the test scanning service, and the scanner's
// notifications.

#include "agent/scan/lumbra_connector.hpp"
#include "agent/core/owner_scan.hpp"

#include "agent/scan/tests/scanner_peer.hpp"
#include "owner_fixture.hpp"
#include "frame/app/error_mapping.hpp"

namespace {

struct recording_connector_delegate_t : qe_lumbra_connector_t::delegate_t {
    void on_lumbra_connector_connected(cf_ipc_socket_t socket) override { sockets.push_back(std::move(socket)); }
    void on_lumbra_connector_error(std::exception_ptr error) override
    {
        codes.push_back(exception_ptr_to_error_code(error));
    }
    std::vector<cf_ipc_socket_t> sockets;
    std::vector<boost::system::error_code> codes;
};

in_t lumbra_response(const std::string& path, zv::ErrorCode code = zv::EC_OK)
{
    auto message = tagged(in_t::GET_LUMBRA_RESPONSE);
    if (code == zv::EC_OK)
        message.set_socket_path(path);
    else
        message.mutable_error()->set_code(code);
    return message;
}

}  // namespace

TEST(scan_owner, the_daemon_link_carries_the_socket_path_request_and_the_scan_notifications)
{
    scanner_peer_t peer({"--manual"});
    owner_harness_t h;
    h.start();
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    qe::scan::configd_scan_link_t link(*h.owner);
    recording_connector_delegate_t delegate;
    qe_lumbra_connector_t connector(h.io, link, &delegate);

    connector.get_lumbra_now();
    ASSERT_TRUE(h.run_until([&] { return h.received_with(out_t::GET_LUMBRA_REQUEST).size() == 1; }));
    EXPECT_EQ(h.received_with(out_t::GET_LUMBRA_REQUEST)[0].uid(), ::getuid());
    h.send(lumbra_response("", zv::EC_NOT_READY));
    ASSERT_TRUE(h.run_until([&] { return delegate.codes.size() == 1; }));
    EXPECT_EQ(delegate.codes[0], zv::make_error_code(zv::EC_NOT_READY));

    connector.get_lumbra_now();
    ASSERT_TRUE(h.run_until([&] { return h.received_with(out_t::GET_LUMBRA_REQUEST).size() == 2; }));
    h.send(lumbra_response(peer.socket_path()));
    ASSERT_TRUE(h.run_until([&] { return delegate.sockets.size() == 1; }));
    EXPECT_TRUE(delegate.sockets[0].is_open());

    link.send_qeskan_notification();
    link.send_qeskan_result(zv::make_error_code(zv::EC_CANCELED));
    ASSERT_TRUE(h.run_until([&] { return h.received_with(out_t::QESKAN_NOTIFICATION).size() == 2; }));
    const auto notifications = h.received_with(out_t::QESKAN_NOTIFICATION);
    EXPECT_FALSE(notifications[0].has_error());
    EXPECT_EQ(notifications[1].error().code(), zv::EC_CANCELED);
}
