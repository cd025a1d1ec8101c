#include "agent/core/client_acceptor.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/utils.hpp"
#include "agent/core/client_peer.hpp"
#include "agent/core/client_tie.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/platform/listen_backlog.hpp"
#include "runtime/system/retry_eintr.hpp"

namespace {

using stream_protocol = boost::asio::local::stream_protocol;

// Client-side failures of one connection: the next accept follows at once.
bool client_failure(const boost::system::error_code& error)
{
    return error == boost::asio::error::invalid_argument || error == boost::asio::error::connection_aborted ||
           error == errno_code(EPROTO);
}

// The process is short of descriptors or memory: the pending connection stays
// queued until accepting resumes.
bool lack_of_resources(const boost::system::error_code& error)
{
    return error == errno_code(EMFILE) || error == errno_code(ENFILE) || error == errno_code(ENOBUFS) ||
           error == errno_code(ENOMEM);
}

}  // namespace

const char* qe_client_admin_group() { return ZV_CLIENT_ADMIN_GROUP; }

qe_client_acceptor_t::qe_client_acceptor_t(boost::asio::io_context& io, store_source_t store,
                                           std::function<std::string()> socket_path, std::string admin_group,
                                           qe_client_links_t::limits_t limits)
    : io_(io), store_(std::move(store)), configured_path_(std::move(socket_path)), admin_group_(std::move(admin_group)),
      acceptor_(io), retry_timer_(network::timers::make_steady(io.get_executor())),
      links_(std::make_shared<qe_client_links_t>(limits))
{
}

qe_client_acceptor_t::~qe_client_acceptor_t()
{
    try {
        stop();
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return "Server on " + qe::utils::path_quoted(path_) + ": " + e.what(); });
    }
    cf_log(cf_log_t::Debug, [&] { return "Server on " + qe::utils::path_quoted(path_) + " destroyed"; });
}

void qe_client_acceptor_t::configure()
{
    const std::string configured = configured_path_();
    if (configured == path_)
        return;
    stop();
    path_ = configured;
    listen();
}

namespace {
std::function<void()> before_unlink_for_tests;
}  // namespace

void qe_client_acceptor_t::set_before_unlink_for_tests(std::function<void()> hook)
{
    before_unlink_for_tests = std::move(hook);
}

void qe_client_acceptor_t::remove_socket_file(bool strict)
{
    const auto failed = [&] {
        if (strict && errno == EACCES)
            throw boost::filesystem::filesystem_error("unlink", path_, errno_code(EACCES));
    };
    // The check and the removal both act on the directory as it is opened
    // here, so a directory put in its place along the path in between (by
    // whoever may write to one above it) is never touched. Another file can
    // still take the name itself between the two: only by one who may write
    // to this directory, and so could remove the name as well; unlinkat
    // removes that name only, never through a link, never another name of the
    // file, so it takes nothing from them that they could not take.
    const std::size_t slash = path_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const runtime::file::fd_closer_t dir(
        runtime::retry_eintr([&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st {};
    if (dir.get() < 0 || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed();
        return;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        cf_log(cf_log_t::Error, [&] {
            return "Server on " + qe::utils::path_quoted(path_) +
                   ": the file there is not a socket of the agent's user; it is left alone";
        });
        return;
    }
    if (before_unlink_for_tests)
        before_unlink_for_tests();
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
        failed();
}

void qe_client_acceptor_t::listen()
{
    if (path_.empty())
        return;
    remove_socket_file(true);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw boost::system::system_error(errno_code(errno), "open");
    boost::system::error_code ec;
    acceptor_.assign(stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw boost::system::system_error(ec, "open");
    }

    if (path_.size() > max_path_size)
        throw boost::system::system_error(errno_code(ENAMETOOLONG));
    const stream_protocol::endpoint endpoint(path_);

    // The final mode from the start: read and write for every user.
    const mode_t previous = ::umask(0111);
    acceptor_.bind(endpoint, ec);
    ::umask(previous);
    if (ec)
        throw boost::filesystem::filesystem_error("bind", path_, ec);
    bound_ = true;

    // Every local user connects here: a short queue would let a few of them
    // crowd the others out.
    acceptor_.listen(runtime::platform::largest_listen_backlog(), ec);
    if (ec)
        throw boost::system::system_error(ec, "listen");
    admin_gid_ = qe_group_id(admin_group_);
    async_accept();
    cf_log(cf_log_t::Info, [&] { return "Server on " + qe::utils::path_quoted(path_) + " started"; });
}

void qe_client_acceptor_t::stop()
{
    retry_timer_->cancel();
    if (!acceptor_.is_open())
        return;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (ec)
        throw boost::system::system_error(ec, "close");
    if (bound_)
        remove_socket_file(false);
    bound_ = false;
    cf_log(cf_log_t::Info, [&] { return "Server on " + qe::utils::path_quoted(path_) + " stopped"; });
}

void qe_client_acceptor_t::async_accept()
{
    auto socket = std::make_shared<stream_protocol::socket>(io_);
    acceptor_.async_accept(*socket, [weak = weak_from_this(), socket](const boost::system::error_code& error) {
        if (const auto self = weak.lock())
            self->on_accept(error, socket);
    });
}

void qe_client_acceptor_t::warn_at_cap(const qe_client_links_t::admission_t& admission, const qe_client_peer_t& peer)
{
    links_->warn([&] {
        std::string text = "Server on " + qe::utils::path_quoted(path_) + ": ";
        const std::string n = std::to_string(admission.at_cap);
        switch (admission.met) {
        case qe_client_links_t::cap_t::share:
            text += "uid " + std::to_string(peer.uid) + " has " + n + " client links, the most one user may have";
            break;
        case qe_client_links_t::cap_t::users:
            text += n + " clients of users other than root and the administrators are connected, the most allowed";
            break;
        default:
            text += n + " clients are connected, the most allowed";
        }
        if (admission.refused)
            return text + "; the connection of " + peer.text() + " is closed";
        return text + "; the oldest link of uid " + std::to_string(admission.displaced_uid) +
               " is closed for the connection of " + peer.text();
    });
}

void qe_client_acceptor_t::on_accept(const boost::system::error_code& error,
                                     const std::shared_ptr<stream_protocol::socket>& socket)
{
    if (!error) {
        const int fd = socket->native_handle();
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        const auto peer = qe_client_peer_t::of_socket(fd, admin_gid_);
        const auto admission = links_->admit(peer);
        if (admission.met != qe_client_links_t::cap_t::none)
            warn_at_cap(admission, peer);
        boost::system::error_code ignored;
        if (admission.refused)
            socket->close(ignored);
        else
            qe_client_tie_t::create(store_(), socket, peer, links_);
        async_accept();
        return;
    }
    if (error == boost::asio::error::operation_aborted)
        return;
    if (client_failure(error)) {
        async_accept();
        return;
    }
    if (!lack_of_resources(error))
        throw boost::system::system_error(error, "Server: accept");
    cf_log(cf_log_t::Error, [&] {
        return "Server on " + qe::utils::path_quoted(path_) + ": accept: " + error.message() +
               "; accepting again in 1 s";
    });
    retry_timer_->expires_after(accept_retry_delay);
    retry_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!ec && self && self->acceptor_.is_open())
            self->async_accept();
    });
}
