#include "agent/update/updater.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/utils.hpp"
#include "agent/update/cache_folder.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/time/time_units.hpp"

namespace fs = boost::filesystem;

namespace qe::update {
namespace {

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::shared_ptr<updater_t> updater_t::create(owner_link_t& owner)
{
    return std::shared_ptr<updater_t>(new updater_t(owner));
}

updater_t::updater_t(owner_link_t& owner) : owner_(owner) {}

updater_t::~updater_t()
{
    if (install_timer_)
        install_timer_->cancel();
}

int64_t updater_t::install_answer_timeout() { return 10 * runtime::time::ticks_per_minute; }

uint64_t updater_t::unpack_limit()
{
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    const char* text = std::getenv("ZRVCSD_UPDATE_UNPACK_LIMIT");
    if (!text)
        return static_cast<uint64_t>(gib);
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value * gib >= 1.8e19) {
        cf_log(cf_log_t::Warning,
               [&] { return "Ignoring ZRVCSD_UPDATE_UNPACK_LIMIT " + in_quotes(text) + ": 1 GiB is used"; });
        return static_cast<uint64_t>(gib);
    }
    return std::max<uint64_t>(1, static_cast<uint64_t>(value * gib));
}

void updater_t::connect_signals()
{
    owner_.get_server_connection().connect_connected([this] { on_connected(); });
    owner_.get_configd_tie().connect_update_permission([this](const zv::UpdateInfo& info) { on_update_info(info); });
}

void updater_t::reconfigure(bool first)
{
    const zv::QEAgentConfig& config = owner_.get_config();
    // Never "update" below the working directory.
    const fs::path dir = config.cache_dir().empty() ? fs::path() : fs::path(config.cache_dir()) / "update";
    auto verified = [self = shared_from_this()](const boost::system::error_code& ec) { self->on_product_verified(ec); };
    if (first) {
        update_platform_ = config.update_platform();
        update_cache_dir_ = dir;
        update_cache_text_ = dir.string();
        create_cache_directory();
        products_ = make_products(owner_.get_io_context(), config);
        for (const auto& p : products_)
            p->reconfigure(config);
        load_repository();
        tidy_cache();
        for (const auto& p : products_)
            p->verify(verified);
        return;
    }
    bool changed = false;
    if (dir != update_cache_dir_) {
        update_cache_dir_ = dir;
        update_cache_text_ = dir.string();
        create_cache_directory();
        changed = true;
    }
    auto fresh = make_products(owner_.get_io_context(), config);
    if (!same_products(products_, fresh)) {
        products_ = std::move(fresh);
        for (const auto& p : products_)
            p->reconfigure(config);
        save_repository();
        changed = true;
    }
    for (const auto& p : products_)
        if (p->reconfigure(config)) {
            p->reset_revision();
            changed = true;
        }
    if (!update_platform_ || *update_platform_ != config.update_platform()) {
        update_platform_ = config.update_platform();
        for (const auto& p : products_)
            p->reset_revision();
        cancel_update();
    } else if (changed) {
        cancel_update();
    }
}

void updater_t::create_cache_directory()
{
    if (update_cache_dir_.empty())
        return;
    boost::system::error_code ec;
    if (!fs::exists(fs::status(update_cache_dir_, ec))) {
        fs::create_directories(update_cache_dir_, ec);
        if (ec)
            cf_log(cf_log_t::Error, [&] {
                return "Cannot create cache directory " + qe::utils::path_quoted(update_cache_text_) + ": " +
                       ec.message();
            });
    }
    if (!fs::is_directory(fs::status(update_cache_dir_, ec)))
        throw zv::EC_BAD_CONFIG;
}

void updater_t::on_update_info(const zv::UpdateInfo& info)
{
    const bool allowed = !info.use_global_system();
    if (allowed == allowed_)
        return;
    allowed_ = allowed;
    if (allowed) {
        propose_update();
        signal_updates_allowed();
        return;
    }
    for (const auto& p : products_)
        p->reset_revision();
    cancel_update();
}

void updater_t::propose_update()
{
    std::vector<product_state_t> states;
    for (const auto& p : products_)
        states.push_back(p->get_state());
    save_repository();
    boost::asio::post(owner_.get_io_context(), [self = shared_from_this(), states = std::move(states)] {
        self->owner_.get_server_connection().send_product_state(states, true);
    });
}

bool updater_t::force_update(update_mode_t mode)
{
    if (!allowed_) {
        cf_log(cf_log_t::Notice, "Ignoring force update: update is not allowed");
        return false;
    }
    for (const auto& p : products_) {
        const bool selected = (mode == network::proto::a2s::update_full && p->is_failed()) ||
                              mode == network::proto::a2s::update_all ||
                              (mode == network::proto::a2s::update_wrong_bases && p->name() == "10-zrvbases");
        if (selected)
            p->reset_revision();
    }
    propose_update();
    return true;
}

void updater_t::on_update_offered(const std::string& product, unsigned long long revision, int offer,
                                  std::vector<network::proto::a2s::file_state_t>& files)
{
    if (!allowed_) {
        cf_log(cf_log_t::Notice, "Ignoring update: update is not allowed");
        return;
    }
    if (current_product_) {
        cf_log(cf_log_t::Debug, "Skipping update, previous update is not complete yet");
        return;
    }
    if (update_cache_dir_.empty()) {
        cf_log(cf_log_t::Error, "Skipping update: no cache directory is configured");
        return;
    }
    std::vector<file_state_t> offered = from_offer(files);
    if (const auto fault = offer_fault(offered)) {
        cf_log(cf_log_t::Error, [&] { return "Skipping update for product " + in_quotes(product) + ": " + *fault; });
        return;
    }
    for (const auto& p : products_)
        if (p->name() == product)
            current_product_ = p;
    if (!current_product_) {
        cf_log(cf_log_t::Error, [&] { return "Skipping update for unknown product \"" + product + "\""; });
        return;
    }
    if (!current_product_->has_configured_components()) {
        cf_log(cf_log_t::Error,
               [&] { return "Skipping update for product without configured components \"" + product + "\""; });
        current_product_.reset();
        return;
    }
    files_ = std::move(offered);
    if (cf_log_enabled(cf_log_t::Debug))
        for (const auto& f : files_)
            cf_log(cf_log_t::Debug,
                   "Offered update: " + f.name + ", size: " + std::to_string(f.size) + ", md5: " + f.md5);
    revision_ = revision;
    offer_ = offer;
    current_product_->start_update(revision, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_update_started(ec);
    });
}

bool updater_t::step_succeeded(const boost::system::error_code& ec)
{
    if (!current_product_)
        return false;
    if (ec)
        finish_update(ec);
    return !ec;
}

void updater_t::on_update_started(const boost::system::error_code& ec)
{
    if (!step_succeeded(ec))
        return;
    mask_.assign(files_.size(), '0');
    current_product_->propose_update(files_, mask_, request_);
    if (std::count(mask_.begin(), mask_.end(), '1') > 0)
        start_download();
    else if (request_.to_remove_size() > 0 || request_.up_to_date_size() > 0)
        send_install_request();
    else
        finish_update({});
}

void updater_t::check_cache_room()
{
    cache_limit_ = unpack_limit();
    std::set<std::string> replaced;
    uint64_t added = 0;
    for (size_t i = 0; i < mask_.size(); ++i)
        if (mask_[i] == '1') {
            replaced.insert(last_component(files_[i].name));
            added += files_[i].size;
        }
    const uint64_t held = held_bytes(update_cache_text_, replaced) + added;
    if (held > cache_limit_)
        throw boost::system::system_error(zv::make_error_code(zv::EC_LIMIT_REACHED),
                                          "the update cache would hold " + std::to_string(held) +
                                              " bytes, past its limit of " + std::to_string(cache_limit_));
}

void updater_t::start_download()
{
    try {
        check_cache_room();
        downloader_ = downloader_t::create(update_cache_text_, files_, mask_);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return std::string("Downloading failed: ") + current_exception_text(e); });
        finish_update(exception_to_error_code(e));
        return;
    }
    owner_.get_server_connection().send_update_download(
        current_product_->name(), revision_, offer_, mask_, downloader_,
        [self = shared_from_this(), downloader = downloader_](bool success) {
            self->on_download_finished(downloader, success);
        });
}

void updater_t::on_download_finished(const std::shared_ptr<downloader_t>& downloader, bool success)
{
    if (!downloader_ || !current_product_ || downloader != downloader_) {
        cf_log(cf_log_t::Debug, "Ignoring the completion of an earlier download");
        return;
    }
    boost::system::error_code ec = downloader_->error();
    const bool complete = downloader_->complete();
    const std::vector<std::string> packed = downloader_->packed();
    written_ = downloader_->written();
    downloader_.reset();
    if (success && !ec && complete) {
        cf_log(cf_log_t::Notice,
               [&] { return "Finished downloading update for product \"" + current_product_->name() + "\""; });
        if (packed.empty()) {
            send_install_request();
            return;
        }
        // A stopped product drops this completion with its queue; its stop
        // interrupts the job, which abandons the unpacking at the next block.
        // Each expansion may take the room the folder has left: what it
        // holds counts, the offer's downloads and earlier expansions among it.
        current_product_->run_job(
            [dir = update_cache_text_, packed, limit = cache_limit_] {
                const auto abandoned = [] { return boost::this_thread::interruption_requested(); };
                for (const auto& path : packed)
                    try {
                        const uint64_t held = held_bytes(dir);
                        unpack_in_place(dir, path, held < limit ? limit - held : 0, abandoned);
                    } catch (const std::exception& e) {
                        boost::this_thread::interruption_point();
                        cf_log(cf_log_t::Error, [&] {
                            return "Cannot unpack " + qe::utils::path_quoted(path) + ": " + current_exception_text(e);
                        });
                        throw;
                    }
            },
            [self = shared_from_this()](const boost::system::error_code& ec) { self->on_unpacked(ec); });
        return;
    }
    if (ec == zv::make_error_code(zv::EC_CANCELED))
        return;
    if (!ec)
        ec = zv::make_error_code(success ? zv::EC_UNEXPECTED_EOF : zv::EC_UNEXPECTED_ERROR);  // a short body
    cf_log(cf_log_t::Error, [&] { return "Downloading failed: " + ec.message(); });
    finish_update(ec);
}

void updater_t::on_unpacked(const boost::system::error_code& ec)
{
    if (step_succeeded(ec))
        send_install_request();
}

void updater_t::send_install_request()
{
    for (auto& item : *request_.mutable_to_place())
        item.set_source((update_cache_dir_ / item.source()).string());
    try {
        add_timestamp();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return std::string("Cannot install update: ") + current_exception_text(e); });
        finish_update(exception_to_error_code(e));
        return;
    }
    const uint64_t serial = ++install_requests_;
    install_serial_ = serial;
    handed_serial_ = serial;
    handed_.clear();
    for (const auto& item : request_.to_place())
        handed_.push_back(item.source());
    // Armed first: the link may answer before the call returns.
    if (!install_timer_)
        install_timer_ = network::timers::make_steady(owner_.get_io_context().get_executor());
    install_timer_->expires_after(install_answer_timeout());
    install_timer_->async_wait([weak = weak_from_this(), serial](const boost::system::error_code& ec) {
        if (auto updater = weak.lock(); updater && !ec)
            updater->on_install_timeout(serial);
    });
    auto self = shared_from_this();
    owner_.get_configd_tie().send_install_updates_request(
        request_, [self, serial](const boost::system::error_code& ec) { self->on_install_finished(serial, ec); });
}

void updater_t::add_timestamp()
{
    const zv::QEAgentConfig& config = owner_.get_config();
    if (config.virus_base_dir().empty())
        return;
    const fs::path path = update_cache_dir_ / "timestamp";
    bool not_regular = false;
    const int fd = runtime::file::open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444, not_regular);
    if (fd < 0)
        throw errno_error("creat");
    written_.push_back(path.string());
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    try {
        write_all(fd, now.data(), now.size());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    auto* item = request_.add_to_place();
    item->set_source(path.string());
    item->set_destination((fs::path(config.virus_base_dir()) / "timestamp").string());
}

void updater_t::on_install_finished(uint64_t serial, const boost::system::error_code& ec)
{
    if (serial == handed_serial_) {
        handed_serial_ = 0;
        std::vector<std::string> released;
        released.swap(handed_);
        // Its update ended before the answer: what it wrote goes now, as the
        // rest of it went then. A later update in progress tidies at its end.
        if (!current_product_) {
            remove_files(released);
            tidy_cache();
        }
    }
    if (!current_product_ || serial != install_serial_)
        return;
    install_serial_ = 0;
    install_timer_->cancel();
    if (ec) {
        cf_log(cf_log_t::Error, [&] { return "Cannot install update: " + ec.message(); });
        finish_update(ec);
        return;
    }
    owner_.get_mesh_manager().on_updates_received();
    cf_log(cf_log_t::Debug, "Update successfully installed");
    finish_update({});
}

void updater_t::on_install_timeout(uint64_t serial)
{
    if (!current_product_ || serial != install_serial_)
        return;
    install_serial_ = 0;
    cf_log(cf_log_t::Warning, [&] {
        return "No answer to the install request of product \"" + current_product_->name() + "\" in 10 minutes";
    });
    finish_update(boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

void updater_t::finish_update(const boost::system::error_code& ec)
{
    if (!current_product_)
        return;
    if (ec) {
        current_product_->rollback(true);
        cf_log(cf_log_t::Error,
               [&] { return "Product \"" + current_product_->name() + "\" update failed: " + ec.message(); });
        discard_written();
    } else {
        current_product_->commit();
        cf_log(cf_log_t::Notice, [&] { return "Product \"" + current_product_->name() + "\" updated successfully"; });
        written_.clear();
    }
    request_.Clear();
    current_product_.reset();
    install_serial_ = 0;
    tidy_cache();
    propose_update();
}

void updater_t::stop()
{
    request_.Clear();
    install_serial_ = 0;
    if (current_product_) {
        current_product_->stop();
        current_product_.reset();
    }
    if (downloader_) {
        written_ = downloader_->written();
        downloader_->cancel();
        downloader_.reset();
    }
    discard_written();
    tidy_cache();
}

void updater_t::discard_written()
{
    std::vector<std::string> paths;
    for (const auto& path : written_) {
        struct stat st;
        if (std::find(handed_.begin(), handed_.end(), path) == handed_.end() && ::lstat(path.c_str(), &st) == 0)
            paths.push_back(path);
    }
    written_.clear();
    if (paths.empty())
        return;
    cf_log(cf_log_t::Debug, "Removing downloaded files from cache");
    remove_files(paths);
}

void updater_t::tidy_cache()
{
    if (update_cache_text_.empty())
        return;
    std::set<std::string> kept{"timestamp"};
    for (const auto& p : products_)
        for (const auto& c : p->components())
            for (auto& name : c->committed_names())
                kept.insert(std::move(name));
    for (const auto& path : handed_)
        kept.insert(last_component(path));
    try {
        for (const auto& path : remove_unowned(update_cache_text_, kept))
            cf_log(cf_log_t::Debug, [&] { return "Removed from update cache: " + qe::utils::path_quoted(path); });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] {
            return "Cannot tidy update cache " + qe::utils::path_quoted(update_cache_text_) + ": " +
                   current_exception_text(e);
        });
    }
}

void updater_t::cancel_update()
{
    stop();
    propose_update();
}

void updater_t::on_product_verified(const boost::system::error_code& ec)
{
    if (ec)
        cf_log(cf_log_t::Error, [&] { return "Verifying product failed: " + ec.message(); });
    propose_update();
}

}  // namespace qe::update
