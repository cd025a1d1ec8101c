#include "qe_inventory.hpp"

#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstring>
#include <memory>

namespace {

// Largest frame the daemon may announce.
constexpr uint32_t max_frame_size = 64u << 20;

void log_link(int level, const std::string& text)
{
    if (cf_log_enabled(level))
        cf_log_message(level, "[ConfigD link] " + text);
}

}  // namespace

qe_configd_tie_t::qe_configd_tie_t(boost::asio::io_context& io, std::function<void(zv::ErrorCode)> on_failure)
    : socket_(io), on_failure_(std::move(on_failure))
{
}

void qe_configd_tie_t::assign(int fd)
{
    boost::system::error_code ec;
    socket_.assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec)
        throw_system_error(ec, "assign");
    read_header();
}

void qe_configd_tie_t::send_get_config_request()
{
    // Tag 1 (GET_CONFIG_REQUEST), the only field of the request.
    static const unsigned char message[] = {0x08, 0x01};
    auto frame = std::make_shared<std::vector<unsigned char>>(4 + sizeof message);
    uint32_t size = sizeof message;
    std::memcpy(frame->data(), &size, 4);
    std::memcpy(frame->data() + 4, message, sizeof message);
    boost::asio::async_write(socket_, boost::asio::buffer(*frame),
                             [self = weak_from_this(), frame](boost::system::error_code ec, size_t) {
                                 auto tie = self.lock();
                                 if (ec && tie)
                                     tie->on_failure_(zv::EC_MONITOR_IPC_ERROR);
                             });
    log_link(cf_log_t::Debug, "First GET_CONFIG_REQUEST sent");
}

void qe_configd_tie_t::close()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void qe_configd_tie_t::read_header()
{
    boost::asio::async_read(socket_, boost::asio::buffer(header_),
                            [self = weak_from_this()](boost::system::error_code ec, size_t) {
                                auto tie = self.lock();
                                if (!tie || ec == boost::asio::error::operation_aborted)
                                    return;  // the link was closed by the stop sequence
                                uint32_t size = 0;
                                std::memcpy(&size, tie->header_.data(), 4);
                                if (ec || size > max_frame_size) {
                                    log_link(cf_log_t::Error, ec ? ec.message() : "Invalid IPC message size");
                                    tie->on_failure_(zv::EC_MONITOR_IPC_ERROR);
                                    return;
                                }
                                tie->read_body(size);
                            });
}

void qe_configd_tie_t::read_body(uint32_t size)
{
    body_.resize(size);
    boost::asio::async_read(socket_, boost::asio::buffer(body_),
                            [self = weak_from_this()](boost::system::error_code ec, size_t) {
                                auto tie = self.lock();
                                if (!tie || ec == boost::asio::error::operation_aborted)
                                    return;
                                if (ec) {
                                    log_link(cf_log_t::Error, ec.message());
                                    tie->on_failure_(zv::EC_MONITOR_IPC_ERROR);
                                    return;
                                }
                                // The messages themselves are handled by the agent core.
                                log_link(cf_log_t::Debug, "Message of " + std::to_string(tie->body_.size()) +
                                                              " bytes received");
                                tie->read_header();
                            });
}

boost::shared_ptr<qe_inventory_t> qe_inventory_t::create(boost::asio::io_context& io)
{
    boost::shared_ptr<qe_inventory_t> owner(new qe_inventory_t(io));
    boost::weak_ptr<qe_inventory_t> weak = owner;
    owner->configd_tie_ = boost::make_shared<qe_configd_tie_t>(io, [weak](zv::ErrorCode code) {
        if (auto o = weak.lock())
            o->stop(code);
    });
    owner->wait_signals();
    return owner;
}

qe_inventory_t::qe_inventory_t(boost::asio::io_context& io) : io_(io), sighup_(io, SIGHUP), sigterm_(io, SIGTERM) {}

void qe_inventory_t::wait_signals()
{
    sigterm_.async_wait([self = weak_from_this()](boost::system::error_code ec, int) {
        if (auto o = self.lock(); o && !ec)
            o->stop(zv::EC_APP_TERMINATED);
    });
    sighup_.async_wait([](boost::system::error_code, int) {});
}

void qe_inventory_t::stop(zv::ErrorCode code)
{
    if (stopping_)
        return;
    stopping_ = true;
    boost::system::error_code ignored;
    sighup_.cancel(ignored);
    sigterm_.cancel(ignored);
    configd_tie_->close();
    boost::asio::post(io_, [code] { throw code; });
}
