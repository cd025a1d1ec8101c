#pragma once
// The scheduler's own starter of shell commands, until the agent core offers
// qe::utils::async_system with the same contract:
//
// "/bin/sh -c command" as a child with standard input from /dev/null,
// standard output and error into a pipe that is drained and dropped, no
// descriptor beyond 0, 1, 2, no COM_ZARVO_ variable in its environment and
// the default signal mask. Returns the pid at once; `handler` gets (error,
// exit code) on the io thread when the child ends: the exit status, or 128
// plus the signal number for a child ended by a signal. Raises
// boost::system::system_error ("pipe(2) failed", "fork() failed", "execve
// failed", "pidfd_open failed") when the child cannot be started; a child
// whose exec fails is reaped before the error is raised.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace scheduler_detail {

using exit_handler_t = std::function<void(const boost::system::error_code&, const int&)>;

// `shell` is for tests of a failing start.
int run_shell(boost::asio::io_context& io, exit_handler_t handler, const std::string& command,
              const char* shell = "/bin/sh");

}  // namespace scheduler_detail
