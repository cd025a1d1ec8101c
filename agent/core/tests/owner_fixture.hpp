#pragma once
// A service owner on a test io_context with the daemon's end of its link: the
// test writes the daemon's frames by hand (4-byte length in host order, then
// the message) and reads what the agent sends. Agent log lines go to a
// recording sink.

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"
#include "socket_dir.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using in_t = zv::Configd2QEAgentMessage;
using out_t = zv::QEAgent2ConfigdMessage;

// The cache directory of the tests' configurations: one per test program,
// emptied by each harness; the client socket of a test's configuration fits there.
inline const std::string& test_state_dir()
{
    static const socket_dir_t dir;
    return dir.path();
}

// A configuration the tests can apply: no sink of its own, so the recording
// sink stays; the state and cache directories absolute.
inline zv::QEAgentConfig test_config(zv::LogLevel level = zv::LOG_LEVEL_DEBUG)
{
    zv::QEAgentConfig config;
    config.set_log_level(level);
    config.mutable_actual_log()->set_type(zv::Log::AUTO);
    config.set_var_lib_dir(test_state_dir());
    config.set_cache_dir(test_state_dir());
    return config;
}

inline in_t config_response(std::uint32_t revision, const zv::QEAgentConfig& config = test_config())
{
    in_t message;
    message.set_tag(in_t::GET_CONFIG_RESPONSE);
    message.set_config_revision(revision);
    *message.mutable_config() = config;
    return message;
}

inline in_t tagged(in_t::MessageTag tag)
{
    in_t message;
    message.set_tag(tag);
    return message;
}

inline std::string frame_of(const std::string& body)
{
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    return frame + body;
}

// One owner, its io_context and the daemon's socket; every step of a pass or
// of the stop sequence is recorded, and `fail_at` makes one step throw.
struct owner_harness_t {
    // `keep_state`: the cache directory keeps what an earlier harness left.
    explicit owner_harness_t(bool keep_state = false)
    {
        std::error_code ec;
        if (!keep_state)
            for (const auto& entry : std::filesystem::directory_iterator(test_state_dir(), ec))
                std::filesystem::remove_all(entry.path(), ec);
        sink = std::make_shared<recording_sink_t>();
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        daemon_fd = fds[0];
        agent_fd = fds[1];
        ::fcntl(daemon_fd, F_SETFL, O_NONBLOCK);
    }

    ~owner_harness_t()
    {
        owner.reset();
        ::close(daemon_fd);
    }
    owner_harness_t(const owner_harness_t&) = delete;
    owner_harness_t& operator=(const owner_harness_t&) = delete;

    // Builds the owner and hands it the link, as main does.
    void start()
    {
        owner = qe_inventory_t::create(io);
        owner->set_step_hook([this](const char* name, bool first) {
            steps.push_back({name, first});
            if (fail_at && name == fail_at->first && fail_at->second-- > 0)
                throw std::runtime_error("refused by " + std::string(name));
        });
        owner->get_configd_tie().assign(agent_fd);
    }

    std::vector<std::string> step_names() const
    {
        std::vector<std::string> out;
        for (const auto& step : steps)
            out.push_back(step.name);
        return out;
    }
    bool has_line(const std::string& line) const
    {
        return std::find(sink->lines.begin(), sink->lines.end(), line) != sink->lines.end();
    }

    void send(const in_t& message) { send_raw(frame_of(message.SerializeAsString())); }
    void send_raw(const std::string& bytes)
    {
        EXPECT_EQ(::write(daemon_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Runs the io_context until `done` holds, the time is up or a status leaves
    // the run (kept in `exit_status`). True when `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (exit_status || std::chrono::steady_clock::now() >= deadline)
                return false;
            step([&] { return io.run_one_for(std::chrono::milliseconds(10)); });
        }
        return true;
    }
    // Runs the io_context for `period`, then whatever became ready meanwhile:
    // a handler that held the thread past the period (a slow fsync) leaves no
    // ready work unrun.
    void run_for(std::chrono::milliseconds period)
    {
        run_until([] { return false; }, period);
        for (int i = 0; i < 100000 && !exit_status; ++i)
            if (step([&] { return io.poll_one(); }) == 0)
                break;
    }
    // Runs until the agent has read all the daemon wrote and nothing is ready
    // nor due on the clock: what the frames sent so far lead to has happened.
    // A status that leaves a handler ends it.
    void settle(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_status && std::chrono::steady_clock::now() < deadline) {
            int unread = 0;
            if (::ioctl(agent_fd, FIONREAD, &unread) == 0 && unread > 0)
                step([&] { return io.run_one_for(std::chrono::milliseconds(10)); });
            else if (step([&] { return network::timers::run_due(io); }) == 0)
                return;
        }
        ADD_FAILURE() << "the agent did not settle";
    }
    // One call of `run` (io.run_one_for, io.poll_one): a status that leaves it
    // is kept in `exit_status`, and what the agent wrote is read. The number
    // of handlers run.
    template <class Run>
    std::size_t step(Run run)
    {
        std::size_t ran = 0;
        try {
            ran = run();
        } catch (zv::ErrorCode code) {
            exit_status = code;
        }
        pull();
        return ran;
    }
    bool run_to_exit() { return run_until([this] { return exit_status.has_value(); }); }

    // Reads what the agent wrote into `raw` and splits whole frames into `received`.
    void pull()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(daemon_fd, buffer, sizeof buffer)) > 0)
            raw.append(buffer, static_cast<size_t>(n));
        while (raw.size() - parsed >= 4) {
            std::uint32_t size;
            std::memcpy(&size, raw.data() + parsed, 4);
            if (raw.size() - parsed - 4 < size)
                break;
            out_t message;
            EXPECT_TRUE(message.ParseFromArray(raw.data() + parsed + 4, static_cast<int>(size)));
            received.push_back(message);
            parsed += 4 + size;
        }
    }

    std::vector<out_t> received_with(out_t::MessageTag tag) const
    {
        std::vector<out_t> out;
        std::copy_if(received.begin(), received.end(), std::back_inserter(out),
                     [tag](const out_t& m) { return m.tag() == tag; });
        return out;
    }
    std::vector<std::string> lines_with(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const auto& line : sink->lines)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

    boost::asio::io_context io;
    boost::shared_ptr<qe_inventory_t> owner;
    std::shared_ptr<recording_sink_t> sink;
    int daemon_fd = -1;
    int agent_fd = -1;
    std::string raw;
    size_t parsed = 0;
    std::vector<out_t> received;
    std::optional<zv::ErrorCode> exit_status;
    struct step_t {
        std::string name;
        bool first;
    };
    std::vector<step_t> steps;
    // A step that throws, and how many times.
    std::optional<std::pair<std::string, int>> fail_at;
};

// Started and configured with revision 1.
struct configured_t : owner_harness_t {
    explicit configured_t(const zv::QEAgentConfig& config = test_config())
    {
        start();
        send(config_response(1, config));
        if (!run_until([&] { return owner->configured(); }))
            throw std::runtime_error("not configured");
    }
};

// The text of every command the connector is given while this lives, in
// place of sending it.
struct sent_commands_t {
    explicit sent_commands_t(qe_server_connection_t& connector) : connector(connector)
    {
        connector.command_sink = [this](const network::proto::a2s::sh_async_cmd& command) {
            std::string text;
            command->build_cmd().copy_to(text);
            texts.push_back(text);
        };
    }
    ~sent_commands_t() { connector.command_sink = nullptr; }
    sent_commands_t(const sent_commands_t&) = delete;
    sent_commands_t& operator=(const sent_commands_t&) = delete;

    // The keywords, in order.
    std::vector<std::string> keywords() const
    {
        std::vector<std::string> out;
        for (const auto& text : texts)
            out.push_back(text.substr(0, text.find_first_of(" \r")));
        return out;
    }

    qe_server_connection_t& connector;
    std::vector<std::string> texts;
};
