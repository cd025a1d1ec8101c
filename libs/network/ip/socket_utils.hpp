#pragma once
// Small operations on sockets: a one-line description, system error texts,
// the readable-bytes guard, option shorthands and the escaped text of bytes.
// None of them throws.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

#include "runtime/text/lstr.hpp"

namespace network::utils {

// Appends "TCP ", "UDP6 ", "UNIX/DG " and the like for the descriptor's family
// and type, stores the type; false when the socket cannot be read.
bool describe_socket(int fd, int* type, std::string* out);

// The error's message, " (code: N)", lower-cased.
std::string error_text(const boost::system::error_code& error);

// How many bytes a read should ask for: `fallback` on an error or none
// reported, at most `limit` (0: no limit).
size_t available_input(size_t available, const boost::system::error_code& error, size_t fallback, size_t limit);

// Each returns whether its system calls succeeded.
int close_socket(int fd);
bool set_keepalive(int fd, bool on, int idle);
bool set_nodelay(int fd, bool on);
bool set_linger(int fd, bool on, int seconds);
bool is_listening(int fd, int type);

// Bytes 33..126 as they are, every other byte as "%XX".
void escape_text(std::string& out, runtime::lstr_t text);

}  // namespace network::utils
