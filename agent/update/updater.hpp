#pragma once
// The updater service: reports every product's revision and health to the
// server, takes the server's offers one at a time, lets the product prepare,
// has the needed files downloaded into <cache>/update, asks the configuration
// daemon to install them, commits or rolls back the product and reports the
// outcome. Obeys the daemon's update permission and the server's forced
// updates; the product states persist in the state cache.
//
// Held by a shared pointer from the service owner; every call on the io
// thread. Completions it hands out hold a shared pointer to it.

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/update/downloader.hpp"
#include "agent/update/file_state.hpp"
#include "agent/update/product.hpp"
#include "agent/update/updater_links.hpp"
#include "network/timers/steady.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/install.pb.h"

namespace qe::update {

using update_mode_t = network::proto::a2s::update_mode_t;

class updater_t : public std::enable_shared_from_this<updater_t> {
public:
    static std::shared_ptr<updater_t> create(owner_link_t& owner);
    ~updater_t();
    updater_t(const updater_t&) = delete;
    updater_t& operator=(const updater_t&) = delete;

    void connect_signals();
    // `first` on the first configuration pass. Throws the zv::ErrorCode
    // EC_BAD_CONFIG when the update cache directory is no directory. Without a `cache_dir` there is
    // no update cache directory: nothing is created and offers are skipped.
    // The first pass, and one that moves the directory, remove from it what
    // no installed update owns (the committed files of the stored repository
    // and the timestamp file stay).
    void reconfigure(bool first);
    // An offer of the server (authenticated session only).
    void on_update_offered(const std::string& product, unsigned long long revision, int offer,
                           std::vector<network::proto::a2s::file_state_t>& files);
    // False, resetting nothing, while updates are not allowed;
    // `signal_updates_allowed` tells when they are again.
    bool force_update(update_mode_t mode);
    void on_update_info(const zv::UpdateInfo& info);
    // The agent stops: a running update ends without a word to the server;
    // an unpacking is abandoned, and what the update wrote goes unless the
    // daemon holds it for an install it has not answered.
    void stop();

    bool save_repository();
    void load_repository();
    void load_deprecated();

    // The delay after which an install request without an answer fails.
    static int64_t install_answer_timeout();
    // The most the update cache directory may hold: an offer whose
    // downloads, or whose unpacked ".lzma" files, would take what it holds
    // (what earlier offers left that stays, and the offer's own files) past
    // it fails. ZRVCSD_UPDATE_UNPACK_LIMIT in GiB (fractions allowed), 1 GiB
    // by default or when the text is no positive number.
    static uint64_t unpack_limit();

    const std::vector<std::shared_ptr<product_t>>& products() const { return products_; }
    bool update_in_progress() const { return current_product_ != nullptr; }
    bool allowed() const { return allowed_; }
    const boost::filesystem::path& cache_directory() const { return update_cache_dir_; }

    // Each time the daemon's permission turns updates on.
    boost::signals2::signal<void()> signal_updates_allowed;

private:
    explicit updater_t(owner_link_t& owner);

    void on_connected() { propose_update(); }
    void propose_update();
    void create_cache_directory();
    // Whether the update still runs after a step that ended with `ec`; a
    // failed step finishes it.
    bool step_succeeded(const boost::system::error_code& ec);
    void on_product_verified(const boost::system::error_code& ec);
    void on_update_started(const boost::system::error_code& ec);
    // Throws EC_LIMIT_REACHED when the marked files would take the cache past its limit.
    void check_cache_room();
    void start_download();
    void on_download_finished(const std::shared_ptr<downloader_t>& downloader, bool success);
    void on_unpacked(const boost::system::error_code& ec);
    void send_install_request();
    void add_timestamp();
    void on_install_finished(uint64_t serial, const boost::system::error_code& ec);
    void on_install_timeout(uint64_t serial);
    void finish_update(const boost::system::error_code& ec);
    void cancel_update();
    void apply_repository();
    // Removes what the update wrote, but what the daemon holds.
    void discard_written();
    // Removes from the cache directory what no installed update owns and
    // the daemon does not hold.
    void tidy_cache();

    boost::filesystem::path update_cache_dir_;
    std::string update_cache_text_;  // the same, for the downloader
    uint64_t revision_ = 0;
    int32_t offer_ = 0;
    std::vector<file_state_t> files_;
    std::vector<char> mask_;
    zv::InstallRequest request_;
    owner_link_t& owner_;
    qe::cache::Repository repository_;
    bool allowed_ = false;
    std::shared_ptr<downloader_t> downloader_;
    std::vector<std::shared_ptr<product_t>> products_;
    std::shared_ptr<product_t> current_product_;
    std::optional<std::string> update_platform_;
    uint64_t install_serial_ = 0;  // of the install request awaiting its answer; 0: none
    uint64_t cache_limit_ = 0;     // of the update in progress
    std::vector<std::string> written_;  // paths the update in progress wrote into the cache
    // The sources of the last install request while the daemon has not
    // answered it, also after its update ended.
    std::vector<std::string> handed_;
    uint64_t handed_serial_ = 0;
    uint64_t install_requests_ = 0;
    network::timers::sh_steady install_timer_;
};

}  // namespace qe::update
