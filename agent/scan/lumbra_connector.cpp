#include "agent/scan/lumbra_connector.hpp"

#include "frame/app/system_errors.hpp"

#include <boost/asio/error.hpp>

qe_lumbra_connector_t::qe_lumbra_connector_t(boost::asio::io_context& io, qe::scan::daemon_link_t& daemon,
                                             delegate_t* delegate)
    : io_(io), retry_(io, *this), daemon_(daemon), delegate_(delegate)
{
}

qe_lumbra_connector_t::~qe_lumbra_connector_t()
{
    *alive_ = false;
    if (connecting_) {
        boost::system::error_code ignored;
        connecting_->close(ignored);
    }
}

void qe_lumbra_connector_t::connect()
{
    if (attempt_pending_)
        return;
    attempt_pending_ = true;
    retry_.schedule();
}

void qe_lumbra_connector_t::get_lumbra_now()
{
    if (request_in_flight_)
        return;
    retry_.cancel();
    // The daemon link outlives neither the owner nor us, but its answer may
    // come after we are gone.
    std::weak_ptr<bool> alive = alive_;
    daemon_.send_get_lumbra_request([this, alive](const boost::system::error_code& error, const std::string& path) {
        if (auto live = alive.lock(); live && *live)
            on_lumbra_path(error, path);
    });
    request_in_flight_ = true;
}

void qe_lumbra_connector_t::mark_failure() { retry_.on_failure(); }

void qe_lumbra_connector_t::on_retry() { get_lumbra_now(); }

void qe_lumbra_connector_t::end_attempt()
{
    attempt_pending_ = false;
    request_in_flight_ = false;
    connecting_.reset();
}

void qe_lumbra_connector_t::fail(const boost::system::error_code& code, const std::string& text)
{
    end_attempt();
    retry_.on_failure();
    delegate_->on_lumbra_connector_error(std::make_exception_ptr(cf_system_error_t(code, text)));
}

void qe_lumbra_connector_t::on_lumbra_path(const boost::system::error_code& error, const std::string& path)
{
    if (error) {
        fail(error, "");
        return;
    }
    // Checked here: the address would cut or refuse it with a less clear error.
    if (path.size() > max_path_length) {
        fail(boost::asio::error::name_too_long, path);
        return;
    }
    auto socket = std::make_shared<cf_ipc_socket_t>(io_);
    connecting_ = socket;
    std::weak_ptr<bool> alive = alive_;
    socket->async_connect(boost::asio::local::stream_protocol::endpoint(path),
                          [this, alive, socket, path](const boost::system::error_code& error) {
                              if (auto live = alive.lock(); live && *live && connecting_ == socket)
                                  on_connected(error, path);
                          });
}

void qe_lumbra_connector_t::on_connected(const boost::system::error_code& error, const std::string& path)
{
    if (error) {
        fail(error, path);
        return;
    }
    // A unix-domain connect to a full listen queue ends at once with EAGAIN,
    // which the asynchronous connect takes for a connect under way and then
    // reports as done: only a socket with a peer is connected.
    boost::system::error_code no_peer;
    connecting_->remote_endpoint(no_peer);
    if (no_peer) {
        fail(boost::asio::error::try_again, path);
        return;
    }
    auto socket = std::move(*connecting_);
    end_attempt();
    retry_.mark_attempt();
    delegate_->on_lumbra_connector_connected(std::move(socket));
}
