#pragma once
// The actions of scheduled jobs: a log message, an enterprise scan, a shell
// command. A task is made from a schedule item (or restored from the cache),
// lives as long as its job and runs on the io thread; run() reports the
// outcome through on_done exactly once, possibly before it returns.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/base/ref_counted.hpp"
#include "agent/scheduler/scheduler_links.hpp"
#include "frame/app/persisted_keys.hpp"

using task_done_t = std::function<void(const boost::system::error_code&)>;

class qe_task_t : public ref_counted_t {
public:
    qe_task_t() = default;
    qe_task_t(std::string name, std::string id);

    // Whether status() says more than the completion's error text.
    virtual bool has_status() const;
    virtual std::string status() const;
    virtual void run(task_done_t on_done, scheduler_owner_link_t& inventory) = 0;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    std::string name;
    std::string id;
};

class log_task_t : public qe_task_t {
public:
    log_task_t() = default;
    log_task_t(std::string name, std::string id, std::string message);

    void run(task_done_t on_done, scheduler_owner_link_t& inventory) override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    std::string message;
};

class qeskan_task_t : public qe_task_t {
public:
    qeskan_task_t() = default;
    qeskan_task_t(std::string name, std::string id, std::string settings);

    void run(task_done_t on_done, scheduler_owner_link_t& inventory) override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    std::string settings;
    // The scan the task started last; kept after it ends.
    std::optional<scan_task_handle_t> scan_task;
};

// The settings converted for the scanner, marked as a scheduled scan.
qeskan_params_t convert_qeskan_settings(scheduler_owner_link_t& inventory, const std::string& settings);

class run_task_t : public qe_task_t {
public:
    run_task_t() = default;
    run_task_t(std::string name, std::string id, std::string command, bool synchronous);

    bool has_status() const override;
    std::string status() const override;
    void run(task_done_t on_done, scheduler_owner_link_t& inventory) override;

    template <class Archive>
    void serialize(Archive& ar, unsigned version);

    std::string command;
    bool synchronous = false;
    // The last run: the child's pid, a synchronous child's exit code, the
    // failure (cleared when a run starts).
    int32_t pid = 0;
    int32_t exit_code = 0;
    boost::system::error_code error;

private:
    // Keeps the start error and writes its Error line.
    void start_failed(const boost::system::error_code& ec);
};

// Export keys of the stored classes: a stored format.
ZV_PERSISTED_KEY(log_task_t)
ZV_PERSISTED_KEY(qeskan_task_t)
ZV_PERSISTED_KEY(run_task_t)
