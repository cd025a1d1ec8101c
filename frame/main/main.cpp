// zarvo-qeagent: runs under the configuration daemon, which hands it a
// connected socket in COM_ZARVO_MONITOR; otherwise answers its command line.

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "frame/app/command_line.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/exit_report.hpp"
#include "frame/app/monitor_socket.hpp"
#include "frame/app/startup_link.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/app/version.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/main/start_signals.hpp"
#include "runtime/unicode/locale_choice.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <google/protobuf/stubs/logging.h>
#include <memory>

namespace {

constexpr char program_name[] = "zarvo-qeagent";

// The owner's signal set hands SIGINT and SIGTERM back to their default action
// when it is destroyed, so a second Ctrl-C during the exit would end the
// process by the signal. This set is never destroyed: the stop signals stay
// caught until the process ends, and any after the first join the same stop.
void keep_stop_signals_caught()
{
    static auto* const io = new boost::asio::io_context;
    static auto* const stop_signals = new boost::asio::signal_set(*io, SIGINT, SIGTERM);
    (void)stop_signals;
}

// Runs the agent on the inherited daemon socket until it stops itself.
[[noreturn]] void run_agent(const std::string& monitor)
{
    cf_logf(cf_log_t::Notice, "QEAgent %s", qe::version);
    // Checked before anything opens a descriptor that could take its number.
    const int fd = take_monitor_socket(monitor);
    unicode::local::setup_locale();

    keep_stop_signals_caught();
    auto io = std::make_unique<boost::asio::io_context>();
    auto owner = qe_inventory_t::create(*io);
    // The owner waits for its signals now: one that came early is taken.
    release_start_signals();
    owner->get_configd_tie().assign(fd);
    owner->get_configd_tie().send_get_config_request();
    boost::system::error_code ec;
    owner->get_io_context().run(ec);
    if (ec)
        throw_system_error(ec, "run");
    owner.reset();
    io.reset();
    report_exit_status(zv::EC_OK);
}

}  // namespace

int main(int argc, char** argv)
{
    std::set_terminate(terminate_handler);
    google::protobuf::SetLogHandler(protobuf_log_handler);
    try {
        if (::unsetenv("LD_LIBRARY_PATH") != 0)
            throw_errno("unsetenv");
        const char* monitor = std::getenv("COM_ZARVO_MONITOR");
        if (!monitor) {
            // Without the agent, no handler waits for the stop signals.
            release_start_signals();
            parse_command_line(program_name, qe::version, argc, argv);
        }
        run_agent(std::string(monitor));
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return current_exception_text(e); });
        report_exit_status(exception_to_exit_code(e));
    } catch (zv::ErrorCode code) {
        report_exit_status(code);
    }
}
