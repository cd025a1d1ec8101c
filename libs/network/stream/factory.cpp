#include "network/stream/factory.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "network/errors.hpp"
#include "network/ip/socket_options.hpp"
#include "network/spec/endpoint_resolution.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/start/statics.hpp"
#include "runtime/system/sysids.hpp"

namespace network::stream {

using runtime::logging::LL_ERROR;
using runtime::logging::message;

namespace {

constexpr size_t max_path_length = 103;

bool take_prefix(const std::string& text, const runtime::lstr_t& prefix, std::string& rest)
{
    if (text.compare(0, prefix.len, prefix.ptr, prefix.len) != 0)
        return false;
    rest = text.substr(prefix.len);
    return true;
}

#define ENTRY_LOG(subsystem, ...)                                                                                      \
    do {                                                                                                               \
        if (const auto entry_h = debug_handle(subsystem))                                                              \
            message(entry_h, __VA_ARGS__);                                                                             \
    } while (0)

connecting_socket finish(sh_plain_socket socket, on_connected_t on_connected, on_recv_t on_recv,
                         on_disconnected_t on_disconnected,
                         const std::function<void(const sh_plain_socket&)>& prepare = {})
{
    return plain_socket::connect_new(std::move(socket), std::move(on_connected), std::move(on_recv),
                                     std::move(on_disconnected), prepare);
}

void require_context(const sh_tls_context& context)
{
    if (!context)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_ssl_ctx");
}

boost::asio::ip::tcp::endpoint resolve_data(const std::string& host, const std::string& port, uint16_t default_port,
                                            int ip_type)
{
    if (host.empty())
        exceptions_namespace::net_address_format_exception::raise("empty address");
    const std::string effective_port = port.empty() ? std::to_string(default_port) : port;
    try {
        return detail::resolve_stream_endpoint(host, effective_port, ip_type);
    } catch (const std::exception& e) {
        exceptions_namespace::spec_parse_error::raise("unable to parse IP address \"%s:%s\" because of %s",
                                                      host.c_str(), port.c_str(), e.what());
    }
}

struct split_t {
    std::string host, port;
    int kind;
};

split_t split_spec(const std::string& spec)
{
    if (spec.empty())
        exceptions_namespace::net_address_format_exception::raise("empty specification");
    split_t out;
    out.kind = detail::split_host_port(spec, out.host, out.port);
    return out;
}

template <class Socket, class Endpoint>
sh_plain_socket make_client(const sh_strand& strand, const Endpoint& endpoint, const sh_tls_context& context,
                            bool secure_start, subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch,
                            bool log_errors)
{
    auto iface = std::make_shared<generic_socket_impl<Socket>>(subsystem, strand->get_executor(), endpoint);
    return std::make_shared<generic_socket<Socket>>(strand, std::move(iface), context, secure_start, subsystem, true,
                                                    max_read_size, max_send_batch, log_errors);
}

template <class Socket>
sh_data_socket adopt(const sh_strand& strand, std::shared_ptr<Socket> socket, const sh_tls_context& context,
                     bool secure_start, on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                     uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "stream_socket_ptrs_variant data socket create @ '%d'", socket->native_handle());
    auto iface = std::make_shared<generic_socket_impl<Socket>>(subsystem, std::move(socket));
    auto made = std::make_shared<generic_socket<Socket>>(strand, std::move(iface), context, secure_start, subsystem,
                                                         true, max_read_size, max_send_batch, true);
    return plain_socket::use_ready_socket(std::move(made), std::move(on_recv), std::move(on_disconnected));
}

}  // namespace

namespace detail {

int split_host_port(const std::string& text, std::string& host, std::string& port)
{
    return network::utils::split_host_port(runtime::lstr_t(text), host, port);
}

boost::asio::ip::tcp::endpoint resolve_stream_endpoint(const std::string& host, const std::string& port, int kind)
{
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return network::utils::resolve_stream_endpoints(name, runtime::lstr_t(port), kind);
}

void report_unknown_protocol(const std::string& text) { network::utils::report_unknown_protocol(runtime::lstr_t(text), false); }

boost::asio::local::stream_protocol::endpoint local_endpoint(const std::string& path)
{
    if (path.size() > max_path_length)
        throw boost::system::system_error(error_code(ENAMETOOLONG, boost::system::system_category()), path);
    return boost::asio::local::stream_protocol::endpoint(path);
}

}  // namespace detail

// ---- data sockets ----

connecting_socket create_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                     uint16_t default_port, const sh_tls_context& tls_context,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "Generic data socket create @ '%s'", spec.c_str());
    if (spec.empty())
        exceptions_namespace::net_address_format_exception::raise("empty specification");
    std::string rest;
    if (take_prefix(spec, cons::lstr_unx, rest) || take_prefix(spec, cons::lstr_unxu, rest))
        return create_uds_data_socket(executor, rest, std::move(on_connected), std::move(on_recv),
                                      std::move(on_disconnected), subsystem, max_read_size, max_send_batch);
    if (take_prefix(spec, cons::lstr_unxssl, rest) || take_prefix(spec, cons::lstr_unxussl, rest))
        return create_uds_ssl_data_socket(executor, rest, tls_context, std::move(on_connected), std::move(on_recv),
                                          std::move(on_disconnected), subsystem, max_read_size, max_send_batch);
    if (take_prefix(spec, cons::lstr_tcp, rest) || take_prefix(spec, cons::lstr_tcpu, rest))
        return create_tcp_data_socket(executor, rest, default_port, std::move(on_connected), std::move(on_recv),
                                      std::move(on_disconnected), subsystem, max_read_size, max_send_batch);
    if (take_prefix(spec, cons::lstr_ssl, rest) || take_prefix(spec, cons::lstr_sslu, rest))
        return create_ssl_data_socket(executor, rest, default_port, tls_context, std::move(on_connected),
                                      std::move(on_recv), std::move(on_disconnected), subsystem, max_read_size,
                                      max_send_batch);
    detail::report_unknown_protocol(spec);
    return create_tcp_data_socket(executor, spec, default_port, std::move(on_connected), std::move(on_recv),
                                  std::move(on_disconnected), subsystem, max_read_size, max_send_batch);
}

connecting_socket create_tcp_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                         uint16_t default_port, on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "TCP/1 data socket create @ '%s'", spec.c_str());
    const split_t s = split_spec(spec);
    return create_tcp_data_socket(executor, s.host, s.port, default_port, std::move(on_connected), std::move(on_recv),
                                  std::move(on_disconnected), subsystem, max_read_size, max_send_batch, s.kind);
}

connecting_socket create_tcp_data_socket(const boost::asio::executor& executor, const std::string& host,
                                         const std::string& port, uint16_t default_port, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, int ip_type)
{
    ENTRY_LOG(subsystem, "TCP/2 data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
              static_cast<unsigned>(ip_type));
    const auto endpoint = resolve_data(host, port, default_port, ip_type);
    auto socket = make_client<tcp_socket_t>(make_strand(executor), endpoint, nullptr, true, subsystem, max_read_size,
                                            max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

connecting_socket create_tcp_data_socket(const boost::asio::executor& executor,
                                         const boost::asio::ip::tcp::endpoint& endpoint, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, bool log_errors,
                                         const std::function<void(const sh_plain_socket&)>& prepare)
{
    ENTRY_LOG(subsystem, "TCP/3 data socket create @ '%s' '%u'", endpoint.address().to_string().c_str(),
              static_cast<unsigned>(endpoint.port()));
    auto socket = make_client<tcp_socket_t>(make_strand(executor), endpoint, nullptr, true, subsystem, max_read_size,
                                            max_send_batch, log_errors);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected), prepare);
}

connecting_socket create_ssl_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                         uint16_t default_port, const sh_tls_context& tls_context,
                                         on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "TCP/2 SSL data socket create @ '%s'", spec.c_str());
    const split_t s = split_spec(spec);
    return create_ssl_data_socket(executor, s.host, s.port, default_port, tls_context, std::move(on_connected),
                                  std::move(on_recv), std::move(on_disconnected), subsystem, max_read_size,
                                  max_send_batch, s.kind);
}

connecting_socket create_ssl_data_socket(const boost::asio::executor& executor, const std::string& host,
                                         const std::string& port, uint16_t default_port,
                                         const sh_tls_context& tls_context, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, int ip_type)
{
    ENTRY_LOG(subsystem, "TCP/1 SSL data socket create @ '%s' '%s' ip_type=%u", host.c_str(), port.c_str(),
              static_cast<unsigned>(ip_type));
    const auto endpoint = resolve_data(host, port, default_port, ip_type);
    require_context(tls_context);
    auto socket = make_client<tcp_socket_t>(make_strand(executor), endpoint, tls_context, true, subsystem,
                                            max_read_size, max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

connecting_socket create_uds_data_socket(const boost::asio::executor& executor, const std::string& path,
                                         on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "UDS data socket create @ '%s'", path.c_str());
    if (path.empty())
        exceptions_namespace::net_address_format_exception::raise("empty path");
    auto socket = make_client<unix_socket_t>(make_strand(executor), detail::local_endpoint(path), nullptr, true,
                                             subsystem, max_read_size, max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

connecting_socket create_uds_ssl_data_socket(const boost::asio::executor& executor, const std::string& path,
                                             const sh_tls_context& tls_context, on_connected_t on_connected,
                                             on_recv_t on_recv, on_disconnected_t on_disconnected,
                                             subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "UDS SSL data socket create @ '%s'", path.c_str());
    if (path.empty())
        exceptions_namespace::net_address_format_exception::raise("empty path");
    require_context(tls_context);
    auto socket = make_client<unix_socket_t>(make_strand(executor), detail::local_endpoint(path), tls_context, true,
                                             subsystem, max_read_size, max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

connecting_socket create_data_socket(const sh_strand& strand, const boost::asio::ip::tcp::endpoint& endpoint,
                                     const sh_tls_context& tls_context, bool secure_start,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "stream_endpoints_variant data socket create @ '%s'", endpoint_text(endpoint).c_str());
    auto socket = make_client<tcp_socket_t>(strand, endpoint, tls_context, secure_start, subsystem, max_read_size,
                                            max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

connecting_socket create_data_socket(const sh_strand& strand,
                                     const boost::asio::local::stream_protocol::endpoint& endpoint,
                                     const sh_tls_context& tls_context, bool secure_start,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "stream_endpoints_variant data socket create @ '%s'", endpoint.path().c_str());
    auto socket = make_client<unix_socket_t>(strand, endpoint, tls_context, secure_start, subsystem, max_read_size,
                                             max_send_batch, true);
    return finish(std::move(socket), std::move(on_connected), std::move(on_recv), std::move(on_disconnected));
}

sh_data_socket create_data_socket(const sh_strand& strand, std::shared_ptr<tcp_socket_t> socket,
                                  const sh_tls_context& tls_context, bool secure_start, on_recv_t on_recv,
                                  on_disconnected_t on_disconnected, subsystem_t subsystem, uint32_t max_read_size,
                                  uint32_t max_send_batch)
{
    return adopt(strand, std::move(socket), tls_context, secure_start, std::move(on_recv), std::move(on_disconnected),
                 subsystem, max_read_size, max_send_batch);
}

sh_data_socket create_data_socket(const sh_strand& strand, std::shared_ptr<unix_socket_t> socket,
                                  const sh_tls_context& tls_context, bool secure_start, on_recv_t on_recv,
                                  on_disconnected_t on_disconnected, subsystem_t subsystem, uint32_t max_read_size,
                                  uint32_t max_send_batch)
{
    return adopt(strand, std::move(socket), tls_context, secure_start, std::move(on_recv), std::move(on_disconnected),
                 subsystem, max_read_size, max_send_batch);
}

std::pair<sh_data_socket, sh_data_socket> create_data_socket_pair(const boost::asio::executor& executor,
                                                                  on_recv_t on_recv_first, on_recv_t on_recv_second,
                                                                  on_disconnected_t on_disconnected,
                                                                  subsystem_t subsystem, uint32_t max_read_size,
                                                                  uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "Pair of data socket create");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        exceptions_namespace::network_exception::raise("unable to create pair of connected sockets because of %s",
                                                       std::strerror(errno));
    std::shared_ptr<unix_socket_t> sockets[2];
    for (int i = 0; i < 2; ++i) {
        try {
            sockets[i] = std::make_shared<unix_socket_t>(executor, boost::asio::local::stream_protocol(), fds[i]);
        } catch (...) {
            for (int j = i; j < 2; ++j)
                ::close(fds[j]);
            throw;
        }
    }
    sh_data_socket first = adopt(make_strand(executor), std::move(sockets[0]), nullptr, false,
                                 std::move(on_recv_first), on_disconnected, subsystem, max_read_size, max_send_batch);
    sh_data_socket second = adopt(make_strand(executor), std::move(sockets[1]), nullptr, false,
                                  std::move(on_recv_second), std::move(on_disconnected), subsystem, max_read_size,
                                  max_send_batch);
    return {std::move(first), std::move(second)};
}

// ---- listeners ----

sh_listen_socket create_listen_socket(const boost::asio::executor& executor,
                                      const boost::asio::executor& acceptor_executor, const std::string& spec,
                                      uint16_t default_port, const sh_tls_context& tls_context,
                                      on_connected_t accept_handler, subsystem_t subsystem, uint32_t max_read_size,
                                      uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "generic listen socket create @ '%s'", spec.c_str());
    std::string rest;
    if (take_prefix(spec, cons::lstr_unx, rest) || take_prefix(spec, cons::lstr_unxu, rest))
        return create_uds_listen_socket(executor, acceptor_executor, rest, tls_context, std::move(accept_handler),
                                        subsystem, max_read_size, max_send_batch);
    if (take_prefix(spec, cons::lstr_tcp, rest) || take_prefix(spec, cons::lstr_tcpu, rest))
        return create_tcp_listen_socket(executor, acceptor_executor, rest, default_port, tls_context,
                                        std::move(accept_handler), subsystem, max_read_size, max_send_batch);
    if (spec.find('/') != std::string::npos)
        return create_uds_listen_socket(executor, acceptor_executor, spec, tls_context, std::move(accept_handler),
                                        subsystem, max_read_size, max_send_batch);
    return create_tcp_listen_socket(executor, acceptor_executor, spec, default_port, tls_context,
                                    std::move(accept_handler), subsystem, max_read_size, max_send_batch);
}

sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& spec,
                                          uint16_t default_port, const sh_tls_context& tls_context,
                                          on_connected_t accept_handler, subsystem_t subsystem,
                                          uint32_t max_read_size, uint32_t max_send_batch)
{
    ENTRY_LOG(subsystem, "TCP/2 listen socket create @ '%s'", spec.c_str());
    std::string host, port;
    const int kind = detail::split_host_port(spec, host, port);
    return create_tcp_listen_socket(executor, acceptor_executor, host, port, default_port, tls_context,
                                    std::move(accept_handler), subsystem, max_read_size, max_send_batch, kind);
}

sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& host,
                                          const std::string& port, uint16_t default_port,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch,
                                          int ip_type)
{
    const std::string effective_host = host.empty() ? "0.0.0.0" : host == "[]" ? "[::0]" : host;
    const std::string effective_port = port.empty() ? std::to_string(default_port) : port;
    ENTRY_LOG(subsystem, "TCP/1 listen socket create @ '%s' '%s' : '%s' '%s'", host.c_str(), port.c_str(),
              effective_host.c_str(), effective_port.c_str());
    boost::asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = detail::resolve_stream_endpoint(effective_host, effective_port, ip_type);
    } catch (const std::exception& e) {
        exceptions_namespace::spec_parse_error::raise("unable to parse IP address \"%s:%s\" (\"%s:%s\") because of %s",
                                                      host.c_str(), port.c_str(), effective_host.c_str(),
                                                      effective_port.c_str(), e.what());
    }
    return create_tcp_listen_socket(executor, acceptor_executor, endpoint, tls_context, std::move(accept_handler),
                                    subsystem, max_read_size, max_send_batch);
}

sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor,
                                          const boost::asio::ip::tcp::endpoint& endpoint,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    auto acceptor = std::make_shared<tcp_acceptor_impl>(subsystem, acceptor_executor, endpoint);
    auto listener = std::make_shared<tcpip_listen>(executor, std::move(acceptor), tls_context,
                                                   std::move(accept_handler), subsystem, max_read_size, max_send_batch);
    listener->init();
    listener->start_async_accept();
    return listener;
}

sh_listen_socket create_uds_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& path,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch)
{
    std::string effective = path;
    if (effective.empty())
        effective = default_command_socket().substr(cons::lstr_unxu.len);
    ENTRY_LOG(subsystem, "UDS listen socket create @ '%s' : '%s'", path.c_str(), effective.c_str());
    const auto endpoint = detail::local_endpoint(effective);
    if (!network::utils::remove_socket_file(subsystem, endpoint))
        exceptions_namespace::network_exception::raise(
            "unable to bind socket to \"%s\" because of the path is taken by another file", effective.c_str());
    auto acceptor = std::make_shared<unix_acceptor_impl>(subsystem, acceptor_executor, endpoint);
    auto listener = std::make_shared<unixds_listen>(executor, std::move(acceptor), tls_context,
                                                    std::move(accept_handler), subsystem, max_read_size, max_send_batch);
    listener->init();
    if (::chmod(effective.c_str(), 0700) < 0)
        exceptions_namespace::chmod_io_error_exception::raise("unable to set socket \"%s\" permission to %0o because of %s",
                                                              effective.c_str(), 0700u, std::strerror(errno));
    listener->start_async_accept();
    return listener;
}

std::string default_command_socket()
{
    return "unx:///tmp/zrvcs-" + std::to_string(runtime::utilities::sysids::pid()) + "-commands";
}

const std::string& local_ssl_spec()
{
    static const std::string spec(transport_constants::default_tls_endpoint.ptr, transport_constants::default_tls_endpoint.len);
    return spec;
}

}  // namespace network::stream
