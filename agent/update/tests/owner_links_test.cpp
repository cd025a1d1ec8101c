// The links reach the owner's members under the agent core's names.

#include <boost/signals2/signal.hpp>

#include "agent/cache/manager.hpp"
#include "agent/update/downloader.hpp"
#include "agent/update/owner_links.hpp"
#include "frame/app/error_category.hpp"
#include "update_fixture.hpp"

namespace {

struct owner_t {
    struct settings_t {
        zv::QEAgentConfig held;
        const zv::QEAgentConfig& settings() const { return held; }
    } config;
    struct connection_t {
        boost::signals2::signal<void()> signal_connected;
        std::vector<std::string> calls;
        std::function<void(bool)> done;
        void send_update_download(const std::string& product, uint64_t revision, int offer,
                                  const std::vector<char>& mask, std::shared_ptr<qe::update::downloader_t> d,
                                  std::function<void(bool)> completion)
        {
            calls.push_back(product + " " + std::to_string(revision) + " " + std::to_string(offer) + " " +
                            std::string(mask.begin(), mask.end()) + (d ? " writer" : " none"));
            done = std::move(completion);
        }
        void send_product_state(const std::vector<network::proto::a2s::commands::product_state_t>& states, bool anf)
        {
            calls.push_back("states " + std::to_string(states.size()) + (anf ? " ANF_STATE" : " PRODUCTSTATUS"));
        }
    } connection;
    struct configd_t {
        boost::signals2::signal<void(const zv::UpdateInfo&)> signal_update_permission;
        int requests = 0;
        std::function<void(const boost::system::error_code&)> done;
        void send_install_updates_request(const zv::InstallRequest&,
                                          std::function<void(const boost::system::error_code&)> completion)
        {
            ++requests;
            done = std::move(completion);
        }
    } configd;
    struct mesh_t {
        int notices = 0;
        void on_updates_received() { ++notices; }
    } mesh;
    boost::asio::io_context io;

    boost::asio::io_context& get_io_context() { return io; }
    settings_t& get_config() { return config; }
    qe::cache::manager_t& get_cache_manager() { return *cache; }
    connection_t& get_server_connection() { return connection; }
    configd_t& get_configd_tie() { return configd; }
    mesh_t& get_mesh_manager() { return mesh; }
    std::unique_ptr<qe::cache::manager_t> cache = std::make_unique<qe::cache::manager_t>(*this);
};

TEST(owner_links_test, EveryCallReachesItsMember)
{
    owner_t owner;
    owner.config.held.set_cache_dir("/c");
    qe::update::owner_links_t<owner_t> links(owner);
    qe::update::updater_owner_iface& iface = links;
    EXPECT_EQ(&iface.get_io_context(), &owner.io);
    EXPECT_EQ(iface.get_config().cache_dir(), "/c");
    EXPECT_EQ(&iface.get_cache_manager(), owner.cache.get());

    bool connected = false, download_done = false;
    iface.get_server_connection().connect_connected([&] { connected = true; });
    owner.connection.signal_connected();
    EXPECT_TRUE(connected);
    iface.get_server_connection().send_update_download("10-zrvbases", 5, 2, {'1', '0'}, nullptr,
                                                       [&](bool ok) { download_done = ok; });
    owner.connection.done(true);
    EXPECT_TRUE(download_done);
    iface.get_server_connection().send_product_state({{}, {}}, true);
    EXPECT_EQ(owner.connection.calls,
              (std::vector<std::string>{"10-zrvbases 5 2 10 none", "states 2 ANF_STATE"}));

    bool allowed = false;
    iface.get_configd_tie().connect_update_permission([&](const zv::UpdateInfo& info) { allowed = !info.use_global_system(); });
    zv::UpdateInfo info;
    info.set_use_global_system(false);
    owner.configd.signal_update_permission(info);
    EXPECT_TRUE(allowed);
    boost::system::error_code answer;
    iface.get_configd_tie().send_install_updates_request(zv::InstallRequest(),
                                                         [&](const boost::system::error_code& ec) { answer = ec; });
    owner.configd.done(zv::make_error_code(zv::EC_CANCELED));
    EXPECT_EQ(answer, zv::make_error_code(zv::EC_CANCELED));
    EXPECT_EQ(owner.configd.requests, 1);

    iface.get_mesh_manager().on_updates_received();
    EXPECT_EQ(owner.mesh.notices, 1);
}

}  // namespace
