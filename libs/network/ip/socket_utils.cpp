#include "network/ip/socket_utils.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "network/layers/layer_switches.hpp"
#include "network/start/statics.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/unicode/case_map.hpp"

namespace network::utils {

namespace {

const char* type_suffix(int type)
{
    switch (type) {
    case SOCK_STREAM:
        return "/ST ";
    case SOCK_DGRAM:
        return "/DG ";
    case SOCK_RAW:
        return "/RAW ";
    case SOCK_SEQPACKET:
        return "/SEQ ";
    default:
        return nullptr;
    }
}

const char* inet_word(int type)
{
    switch (type) {
    case SOCK_STREAM:
        return "TCP";
    case SOCK_DGRAM:
        return "UDP";
    case SOCK_RAW:
        return "RAWIP";
    case SOCK_SEQPACKET:
        return "SEQIP";
    default:
        return nullptr;
    }
}

void append_type(std::string& out, int family, int type)
{
    if (family == AF_INET || family == AF_INET6) {
        const char* six = family == AF_INET6 ? "6" : "";
        if (const char* word = inet_word(type)) {
            out += word;
            out += six;
        } else {
            out += family == AF_INET6 ? "INET6/#" : "INET/#";
            runtime::append_dec(out, type);
        }
        out += ' ';
        return;
    }
    if (family == AF_UNIX) {
        out += "UNIX";
    } else {
        out += '#';
        runtime::append_dec(out, family);
    }
    if (const char* suffix = type_suffix(type)) {
        out += suffix;
    } else {
        out += "/#";
        runtime::append_dec(out, type);
        out += ' ';
    }
}

void transport_debug(const char* format, ...) ZV_PRINTF(1, 2);
void transport_debug(const char* format, ...)
{
    if (!layers::transport_layer_debug)
        return;
    if (auto h = runtime::logging::is_logged(runtime::logging::SS_TRDEBUG, runtime::logging::LL_ERROR)) {
        va_list args;
        va_start(args, format);
        const std::string text = runtime::vformat(format, args);
        va_end(args);
        runtime::logging::message(h, "%s", text.c_str());
    }
}

}  // namespace

bool describe_socket(int fd, int* type, std::string* out)
{
    std::vector<char> buffer(32000);
    socklen_t length = static_cast<socklen_t>(buffer.size());
    sockaddr* address = reinterpret_cast<sockaddr*>(buffer.data());
    if (runtime::retry_eintr([&] { return ::getsockname(fd, address, &length); }) != 0)
        return false;
    int socket_type = 0;
    socklen_t size = sizeof socket_type;
    if (runtime::retry_eintr([&] { return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &socket_type, &size); }) != 0)
        return false;
    if (type)
        *type = socket_type;
    if (!out)
        return true;
    append_type(*out, address->sa_family, socket_type);
    return true;
}

std::string error_text(const boost::system::error_code& error)
{
    std::string text = error.message() + " (code: ";
    runtime::append_dec(text, error.value());
    text += ')';
    return unicode::local::to_lower(text);
}

size_t available_input(size_t available, const boost::system::error_code& error, size_t fallback, size_t limit)
{
    if (error) {
        transport_debug("available_input: error '%s' (%d)", error_text(error).c_str(), error.value());
        return fallback;
    }
    if (available == 0) {
        transport_debug("available_input: %s", "zero bytes number");
        return fallback;
    }
    if (limit && available >= limit) {
        transport_debug("available_input: too big bytes number %lu", static_cast<unsigned long>(available));
        return limit;
    }
    return available;
}

int close_socket(int fd)
{
    runtime::retry_eintr([&] { return ::shutdown(fd, SHUT_RDWR); });
    // close is not retried on Linux: the descriptor is released even when it
    // reports EINTR, and a retry could close a descriptor opened meanwhile.
    return ::close(fd);
}

bool set_keepalive(int fd, bool on, int idle)
{
    const int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0)
        return false;
    if (!on || idle == 0)
        return true;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
}

bool set_nodelay(int fd, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool set_linger(int fd, bool on, int seconds)
{
    const linger value{on ? 1 : 0, seconds};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool is_listening(int fd, int type)
{
    if (type != SOCK_STREAM)
        return false;
    int value = 0;
    socklen_t size = sizeof value;
    if (runtime::retry_eintr([&] { return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size); }) != 0)
        return false;
    return value != 0;
}

void escape_text(std::string& out, runtime::lstr_t text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 33 && b <= 126) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
}

}  // namespace network::utils
