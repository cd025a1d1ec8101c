#include "agent/scheduler/task.hpp"

#include <boost/intrusive_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <stdexcept>
#include <utility>

#include "agent/scheduler/detail/log.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/support/json_text.hpp"

using scheduler_detail::loggable;

qe_task_t::qe_task_t(std::string name_, std::string id_) : name(std::move(name_)), id(std::move(id_)) {}

bool qe_task_t::has_status() const { return false; }
std::string qe_task_t::status() const { return std::string(); }

log_task_t::log_task_t(std::string name_, std::string id_, std::string message_)
    : qe_task_t(std::move(name_), std::move(id_)), message(std::move(message_))
{
}

void log_task_t::run(task_done_t on_done, scheduler_owner_link_t&)
{
    cf_log(cf_log_t::Info, "[Scheduler] ", [&] { return "Sheduled log message: " + loggable(message); });
    on_done(boost::system::error_code());
}

qeskan_task_t::qeskan_task_t(std::string name_, std::string id_, std::string settings_)
    : qe_task_t(std::move(name_), std::move(id_)), settings(std::move(settings_))
{
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] { return "Qeskan settings: " + loggable(settings); });
}

qeskan_params_t convert_qeskan_settings(scheduler_owner_link_t& inventory, const std::string& settings)
{
    try {
        qeskan_params_t params = inventory.convert_scan_settings(settings);
        params.request.set_comment(zv::qeskan_comment_json(zv::QESKAN_SCHEDULED));
        return params;
    } catch (const std::runtime_error& e) {
        cf_log(cf_log_t::Debug, "[Scheduler] ",
               [&] { return std::string("Cannot convert scan settings: ") + current_exception_text(e); });
        throw;
    }
}

void qeskan_task_t::run(task_done_t on_done, scheduler_owner_link_t& inventory)
{
    cf_log(cf_log_t::Debug, "[Scheduler] ", "Starting enterprise scan");
    try {
        scheduler_scanner_link_t& scanner = inventory.get_scanner();
        scan_task = scanner.scan(convert_qeskan_settings(inventory, settings), on_done);
    } catch (const std::runtime_error& e) {
        on_done(exception_to_error_code(e));
    }
}

run_task_t::run_task_t(std::string name_, std::string id_, std::string command_, bool synchronous_)
    : qe_task_t(std::move(name_), std::move(id_)), command(std::move(command_)), synchronous(synchronous_)
{
    cf_log(cf_log_t::Debug, "[Scheduler] ", [&] {
        return "Created run task: Path & args: " + scheduler_detail::quoted(command) +
               "; Synchronous: " + (synchronous ? "true" : "false");
    });
}

bool run_task_t::has_status() const { return true; }

std::string run_task_t::status() const
{
    if (error)
        return "Unable to execute " + command + " because of " + error.message();
    if (synchronous)
        return "Process exit code is #" + std::to_string(exit_code);
    return "Created process #" + std::to_string(pid);
}

void run_task_t::run(task_done_t on_done, scheduler_owner_link_t& inventory)
{
    cf_log(cf_log_t::Debug, "[Scheduler] ", "Starting run task");
    error.clear();
    // A child that could not be started comes to the exit handler (pid -1,
    // the start error) and ends the run as a refused start does; an
    // asynchronous run ignores the exit of a child that started.
    auto started = std::make_shared<bool>(true);
    boost::intrusive_ptr<run_task_t> self(this);
    auto on_exit = [self, on_done, started](const boost::system::error_code& ec, const int& code) {
        if (!*started) {
            self->start_failed(ec);
            on_done(ec);
        } else if (self->synchronous) {
            self->error = ec;
            self->exit_code = code;
            on_done(ec);
        }
    };
    try {
        pid = inventory.async_system(inventory.get_io_context(), std::move(on_exit), command);
    } catch (const boost::system::system_error& e) {
        start_failed(e.code());
    }
    if (error)
        on_done(error);
    else if (pid == -1)
        *started = false;
    else if (!synchronous)
        on_done(boost::system::error_code());
}

void run_task_t::start_failed(const boost::system::error_code& ec)
{
    error = ec;
    cf_log(cf_log_t::Error, "[Scheduler] ", [&] { return "Run task: " + loggable(status()); });
}
