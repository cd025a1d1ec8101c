#pragma once
// What the scanning tests share: a scan request, the log lines that contain a
// text, and the scanning-service client over the test scanning service with
// the fake owner, a recording log and the test clock.

#include "agent/scan/lumbra.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"
#include "scan_fakes.hpp"
#include "scanner_peer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline lm::ScanRequest request_of(const std::string& path)
{
    lm::ScanRequest request;
    request.add_included_path(path);
    request.set_origin(zv::APP_QESKAN);
    request.set_origin_pid(1);
    return request;
}

inline std::vector<std::string> lines_with(const recording_sink_t& sink, const std::string& part)
{
    std::vector<std::string> out;
    for (const auto& line : sink.lines)
        if (line.find(part) != std::string::npos)
            out.push_back(line);
    return out;
}

// The daemon answers with the peer's socket.
struct scan_services_fixture_t {
    explicit scan_services_fixture_t(std::vector<std::string> peer_options) : peer(std::move(peer_options))
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
        owner.daemon.answer_path = peer.socket_path();
        lumbra = qe::scan::qe_lumbra_t::create(owner);
        owner.lumbra = lumbra.get();
    }
    ~scan_services_fixture_t() { lumbra.reset(); }
    scan_services_fixture_t(const scan_services_fixture_t&) = delete;
    scan_services_fixture_t& operator=(const scan_services_fixture_t&) = delete;

    // The limit only ends a run that failed: a loaded machine may be slow.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return peer.run_until(io, done, limit);
    }
    std::vector<std::string> lines_with(const std::string& part) const { return ::lines_with(*sink, part); }
    // Lets a retry delay pass.
    void pass(std::chrono::nanoseconds time)
    {
        clock.advance(time);
        run_until([] { return false; }, std::chrono::milliseconds(30));
    }
    static lm::ServerMessage subscribed(const std::string& path)
    {
        lm::ServerMessage message;
        message.set_tag(lm::ServerMessage::THREATS_SUBSCRIBED);
        message.set_dbpath(path);
        message.set_history_id(0);
        return message;
    }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    network::timers::manual_time clock;
    scanner_peer_t peer;
    temp_dir_t files;
    boost::asio::io_context io;
    fake_owner_t owner{io};
    std::shared_ptr<qe::scan::qe_lumbra_t> lumbra;
};
