#pragma once
// Data sockets and listeners from specification texts, endpoints, existing
// connected sockets and pairs.
//
// Specification schemes (exact, case-sensitive, tried in this order):
//   data sockets:      "unx/" "unx://" (unix), "ussl/" "ussl://" (unix, TLS),
//                      "tcp/" "tcp://" (TCP), "ssl/" "ssl://" (TCP, TLS);
//                      no scheme: TCP, any other scheme is refused.
//   listening sockets: "unx/" "unx://", "tcp/" "tcp://"; otherwise a text
//                      with "/" is a unix path, any other a TCP address.
// Unix paths are at most 103 bytes (longer: system_error ENAMETOOLONG).
//
// The creators of sockets that still connect return a connecting_socket:
// take the socket out of it; the connect starts when the value is released.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "network/stream/acceptor.hpp"
#include "network/stream/plain_socket.hpp"

namespace network::stream {

using runtime::logging::subsystem_t;
using sh_tls_context = std::shared_ptr<tls::context>;

connecting_socket create_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                     uint16_t default_port, const sh_tls_context& tls_context,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);

connecting_socket create_tcp_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                         uint16_t default_port, on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch);
connecting_socket create_tcp_data_socket(const boost::asio::executor& executor, const std::string& host,
                                         const std::string& port, uint16_t default_port, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, int ip_type);
connecting_socket create_tcp_data_socket(const boost::asio::executor& executor,
                                         const boost::asio::ip::tcp::endpoint& endpoint, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, bool log_errors,
                                         const std::function<void(const sh_plain_socket&)>& prepare);

connecting_socket create_ssl_data_socket(const boost::asio::executor& executor, const std::string& spec,
                                         uint16_t default_port, const sh_tls_context& tls_context,
                                         on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch);
connecting_socket create_ssl_data_socket(const boost::asio::executor& executor, const std::string& host,
                                         const std::string& port, uint16_t default_port,
                                         const sh_tls_context& tls_context, on_connected_t on_connected,
                                         on_recv_t on_recv, on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch, int ip_type);

connecting_socket create_uds_data_socket(const boost::asio::executor& executor, const std::string& path,
                                         on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected, subsystem_t subsystem,
                                         uint32_t max_read_size, uint32_t max_send_batch);
connecting_socket create_uds_ssl_data_socket(const boost::asio::executor& executor, const std::string& path,
                                             const sh_tls_context& tls_context, on_connected_t on_connected,
                                             on_recv_t on_recv, on_disconnected_t on_disconnected,
                                             subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);

// A connection to a TCP endpoint or a unix-domain path on the given strand.
connecting_socket create_data_socket(const sh_strand& strand, const boost::asio::ip::tcp::endpoint& endpoint,
                                     const sh_tls_context& tls_context, bool secure_start,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);
connecting_socket create_data_socket(const sh_strand& strand,
                                     const boost::asio::local::stream_protocol::endpoint& endpoint,
                                     const sh_tls_context& tls_context, bool secure_start,
                                     on_connected_t on_connected, on_recv_t on_recv, on_disconnected_t on_disconnected,
                                     subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);

// Adopts a connected socket and starts it (TLS handshake first with
// secure_start and a context).
sh_data_socket create_data_socket(const sh_strand& strand, std::shared_ptr<tcp_socket_t> socket,
                                  const sh_tls_context& tls_context, bool secure_start, on_recv_t on_recv,
                                  on_disconnected_t on_disconnected, subsystem_t subsystem, uint32_t max_read_size,
                                  uint32_t max_send_batch);
sh_data_socket create_data_socket(const sh_strand& strand, std::shared_ptr<unix_socket_t> socket,
                                  const sh_tls_context& tls_context, bool secure_start, on_recv_t on_recv,
                                  on_disconnected_t on_disconnected, subsystem_t subsystem, uint32_t max_read_size,
                                  uint32_t max_send_batch);

// Two connected unix-domain data sockets, each on a strand of its own.
std::pair<sh_data_socket, sh_data_socket> create_data_socket_pair(const boost::asio::executor& executor,
                                                                  on_recv_t on_recv_first, on_recv_t on_recv_second,
                                                                  on_disconnected_t on_disconnected,
                                                                  subsystem_t subsystem, uint32_t max_read_size,
                                                                  uint32_t max_send_batch);

sh_listen_socket create_listen_socket(const boost::asio::executor& executor,
                                      const boost::asio::executor& acceptor_executor, const std::string& spec,
                                      uint16_t default_port, const sh_tls_context& tls_context,
                                      on_connected_t accept_handler, subsystem_t subsystem, uint32_t max_read_size,
                                      uint32_t max_send_batch);
sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& spec,
                                          uint16_t default_port, const sh_tls_context& tls_context,
                                          on_connected_t accept_handler, subsystem_t subsystem,
                                          uint32_t max_read_size, uint32_t max_send_batch);
sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& host,
                                          const std::string& port, uint16_t default_port,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch,
                                          int ip_type);
sh_listen_socket create_tcp_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor,
                                          const boost::asio::ip::tcp::endpoint& endpoint,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);
// An empty path listens at the process's default command socket.
sh_listen_socket create_uds_listen_socket(const boost::asio::executor& executor,
                                          const boost::asio::executor& acceptor_executor, const std::string& path,
                                          const sh_tls_context& tls_context, on_connected_t accept_handler,
                                          subsystem_t subsystem, uint32_t max_read_size, uint32_t max_send_batch);

// "unx:///tmp/zrvcs-<pid>-commands".
std::string default_command_socket();
// "ssl://127.0.0.1".
const std::string& local_ssl_spec();

namespace detail {
// The host, port and address kind of "host:port", "[v6]:port" (0 plain host,
// 1 bracketed host, 2 empty text).
int split_host_port(const std::string& text, std::string& host, std::string& port);
// One endpoint for host and port (kind 0: IPv4, 1: IPv6, 2: both), chosen at
// random among the addresses found; raises on failure.
boost::asio::ip::tcp::endpoint resolve_stream_endpoint(const std::string& host, const std::string& port, int kind);
// Refuses a text that names a scheme (spec_parse_error).
void report_unknown_protocol(const std::string& text);
// A unix-domain endpoint of at most 103 bytes.
boost::asio::local::stream_protocol::endpoint local_endpoint(const std::string& path);
}  // namespace detail

}  // namespace network::stream
