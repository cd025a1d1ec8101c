#include "agent/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "agent/base/utils.hpp"
#include "agent/update/detail/log.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/file_utils.hpp"
#include "frame/app/system_errors.hpp"
#include "runtime/time/time_units.hpp"

namespace fs = boost::filesystem;

namespace qe::update {
namespace {

using detail::log;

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
        log(cf_log_t::Warning, "Ignoring ZRVCSD_UPDATE_UNPACK_LIMIT " + in_quotes(text) + ": 1 GiB is used");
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
            log(cf_log_t::Error, "Cannot create cache directory " + qe::utils::path_quoted(update_cache_text_) + ": " + ec.message());
    }
    if (!fs::is_directory(fs::status(update_cache_dir_, ec)))
        throw zv::EC_BAD_CONFIG;
    for (const std::string& leftover : remove_unpack_leftovers(update_cache_text_))
        log(cf_log_t::Debug, "Removed unfinished update file: " + qe::utils::path_quoted(leftover));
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
        log(cf_log_t::Notice, "Ignoring force update: update is not allowed");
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
        log(cf_log_t::Notice, "Ignoring update: update is not allowed");
        return;
    }
    if (current_product_) {
        log(cf_log_t::Debug, "Skipping update, previous update is not complete yet");
        return;
    }
    if (update_cache_dir_.empty()) {
        log(cf_log_t::Error, "Skipping update: no cache directory is configured");
        return;
    }
    std::vector<file_state_t> offered = from_offer(files);
    if (const auto fault = offer_fault(offered)) {
        log(cf_log_t::Error, "Skipping update for product " + in_quotes(product) + ": " + *fault);
        return;
    }
    for (const auto& p : products_)
        if (p->name() == product)
            current_product_ = p;
    if (!current_product_) {
        log(cf_log_t::Error, "Skipping update for unknown product \"" + product + "\"");
        return;
    }
    if (!current_product_->has_configured_components()) {
        log(cf_log_t::Error, "Skipping update for product without configured components \"" + product + "\"");
        current_product_.reset();
        return;
    }
    files_ = std::move(offered);
    if (cf_log_enabled(cf_log_t::Debug))
        for (const auto& f : files_)
            cf_log_message(cf_log_t::Debug, "Offered update: " + f.name + ", size: " + std::to_string(f.size) +
                                                ", md5: " + f.md5);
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

void updater_t::start_download()
{
    try {
        downloader_ = downloader_t::create(update_cache_text_, files_, mask_);
    } catch (const std::exception& e) {
        log(cf_log_t::Error, std::string("Downloading failed: ") + current_exception_text(e));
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
        log(cf_log_t::Debug, "Ignoring the completion of an earlier download");
        return;
    }
    boost::system::error_code ec = downloader_->error();
    const bool complete = downloader_->complete();
    const std::vector<std::string> packed = downloader_->packed();
    downloader_.reset();
    if (success && !ec && complete) {
        log(cf_log_t::Notice, "Finished downloading update for product \"" + current_product_->name() + "\"");
        if (packed.empty()) {
            send_install_request();
            return;
        }
        // A stopped product drops this completion with its queue; its stop
        // interrupts the job, which abandons the unpacking at the next block.
        // The limit is the offer's: many files each below it fail as well.
        current_product_->run_job(
            [dir = update_cache_text_, packed, limit = unpack_limit()] {
                const auto abandoned = [] { return boost::this_thread::interruption_requested(); };
                uint64_t left = limit;
                for (const auto& path : packed)
                    try {
                        left -= unpack_in_place(dir, path, left, abandoned);
                    } catch (const std::exception& e) {
                        boost::this_thread::interruption_point();
                        log(cf_log_t::Error, "Cannot unpack " + qe::utils::path_quoted(path) + ": " + current_exception_text(e));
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
    log(cf_log_t::Error, "Downloading failed: " + ec.message());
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
        log(cf_log_t::Error, std::string("Cannot install update: ") + current_exception_text(e));
        finish_update(exception_to_error_code(e));
        return;
    }
    const uint64_t serial = ++install_requests_;
    install_serial_ = serial;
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
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0444);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw errno_error("creat");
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
    if (!current_product_ || serial != install_serial_)
        return;
    install_serial_ = 0;
    install_timer_->cancel();
    if (ec) {
        log(cf_log_t::Error, "Cannot install update: " + ec.message());
        finish_update(ec);
        return;
    }
    owner_.get_mesh_manager().on_updates_received();
    log(cf_log_t::Debug, "Update successfully installed");
    finish_update({});
}

void updater_t::on_install_timeout(uint64_t serial)
{
    if (!current_product_ || serial != install_serial_)
        return;
    install_serial_ = 0;
    log(cf_log_t::Warning, "No answer to the install request of product \"" + current_product_->name() +
                               "\" in 10 minutes");
    finish_update(boost::system::errc::make_error_code(boost::system::errc::timed_out));
}

void updater_t::finish_update(const boost::system::error_code& ec)
{
    if (!current_product_)
        return;
    if (ec) {
        current_product_->rollback(true);
        log(cf_log_t::Error, "Product \"" + current_product_->name() + "\" update failed: " + ec.message());
    } else {
        current_product_->commit();
        log(cf_log_t::Notice, "Product \"" + current_product_->name() + "\" updated successfully");
    }
    request_.Clear();
    current_product_.reset();
    install_serial_ = 0;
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
        downloader_->cancel();
        downloader_.reset();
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
        log(cf_log_t::Error, "Verifying product failed: " + ec.message());
    propose_update();
}

}  // namespace qe::update
