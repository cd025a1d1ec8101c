#pragma once
// The outgoing command queue: reports that must reach the server even across
// a loss of connection or a restart (scan begin and end, threats, statistics,
// job results). One command is in flight at a time, in the order added; a
// command leaves the queue only when the server client reports it delivered.
// The queue is saved to the cache state whenever it changes (at most once a
// second) and at stop, so a killed agent loses at most the last second.
//
// Made by `create`, owned by the service owner; io thread only. Completions
// and the connection binding hold strong references.

#include "agent/base/queued_reports.hpp"
#include "agent/base/ref_counted.hpp"
#include "network/timers/steady.hpp"
#include "proto/a2s/async_cmd.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/access.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

class qe_inventory_t;
class qe_server_connection_t;

// A queued command; `timestamp` is when it was queued (17 digits, UTC).
class cmd_t : public ref_counted_t {
public:
    using completion_t = std::function<void(bool)>;

    // The server-client command carrying this command's data.
    virtual network::proto::a2s::sh_async_cmd to_command(completion_t done) const = 0;
    // The protocol keyword, for log lines.
    virtual const char* keyword() const = 0;
    // The bytes its command takes in the fullest form a server may ask for.
    std::size_t wire_size() const;

    std::string timestamp;

protected:
    cmd_t();
    // The command as a server of the newest protocol takes it, without a
    // completion.
    virtual network::proto::a2s::sh_async_cmd fullest_command() const { return to_command(nullptr); }

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned)
    {
        archive& timestamp;
    }
};

class begin_cmd_t : public cmd_t {
public:
    begin_cmd_t() = default;
    explicit begin_cmd_t(begin_report_t report) : report(std::move(report)) {}
    network::proto::a2s::sh_async_cmd to_command(completion_t done) const override;
    const char* keyword() const override { return "BEGIN"; }

    begin_report_t report;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned);
};

class end_cmd_t : public cmd_t {
public:
    end_cmd_t() = default;
    explicit end_cmd_t(end_report_t report) : report(std::move(report)) {}
    network::proto::a2s::sh_async_cmd to_command(completion_t done) const override;
    const char* keyword() const override { return "END"; }

    end_report_t report;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned);
};

class statistics_cmd_t : public cmd_t {
public:
    statistics_cmd_t() = default;
    explicit statistics_cmd_t(statistics_report_t report) : report(std::move(report)) {}
    network::proto::a2s::sh_async_cmd to_command(completion_t done) const override;
    const char* keyword() const override { return "STATISTICS"; }

    statistics_report_t report;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned);
};

class virus_cmd_t : public cmd_t {
public:
    virus_cmd_t() = default;
    explicit virus_cmd_t(virus_report_t report) : report(std::move(report)) {}
    network::proto::a2s::sh_async_cmd to_command(completion_t done) const override;
    const char* keyword() const override { return "VIRUS"; }

    virus_report_t report;
    std::uint32_t reserved = 0;  // always 0; stored and sent after the component code

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned);
};

// A job result; it needs the connector's client to lay out its items, and is
// given the connector again when a stored queue is read.
class jobx_cmd_t : public cmd_t {
public:
    jobx_cmd_t() = default;
    jobx_cmd_t(qe_server_connection_t& connector, job_executed_report_t report)
        : connector(&connector), report(std::move(report))
    {
    }
    network::proto::a2s::sh_async_cmd to_command(completion_t done) const override;
    const char* keyword() const override { return "JOBEXECUTED"; }

    qe_server_connection_t* connector = nullptr;
    job_executed_report_t report;

private:
    network::proto::a2s::sh_async_cmd fullest_command() const override;
    network::proto::a2s::sh_async_cmd command_for(const network::proto::a2s::if_command_client_t& client,
                                                  completion_t done) const;

    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& archive, unsigned);
};

using sh_cmd_t = boost::intrusive_ptr<cmd_t>;
using commands_t = std::deque<sh_cmd_t>;

// The queue text of a stored queue, and its reading. A text that breaks off
// raises; `into` then holds the commands read whole before the break.
std::string queue_text(const commands_t& commands);
void read_queue_text(std::string_view text, commands_t& into);

class msg_queue_t : public boost::enable_shared_from_this<msg_queue_t> {
public:
    // A command the server refuses this many times in a row (while the
    // connection stays up) is dropped, so that one poison command cannot
    // block the queue for ever.
    static constexpr unsigned max_refusals = 10;
    static constexpr std::chrono::seconds save_delay{1};

    static boost::shared_ptr<msg_queue_t> create(qe_inventory_t& owner);
    explicit msg_queue_t(qe_inventory_t& owner);

    void connect_signals();
    // The first pass reads the stored queue (or the older "queue" file);
    // a stored command too large ever to be sent goes, and the queue is
    // stored again without it.
    void configure(bool first_pass);
    // Saves now; later completions save instead of sending.
    void stop();
    // Hands the head over unless it is in flight already.
    void send_head();

    // Each queues its report as it is given, a virus report after its text
    // conversions: the path made valid UTF-8, the owner and the user
    // converted from the native charset.
    void add_begin_cmd(const begin_report_t& report);
    void add_end_cmd(const end_report_t& report);
    void add_statistics_cmd(const statistics_report_t& report);
    void add_virus_cmd(const virus_report_t& report);
    void add_jobx_cmd(const job_executed_report_t& report);

    const commands_t& commands() const { return commands_; }
    bool head_in_flight() const { return in_flight_ != 0; }

private:
    void push(sh_cmd_t command);
    void send_front();
    void send(const sh_cmd_t& command);
    void on_send_result(std::uint64_t tag, bool delivered);
    void changed();
    void save();
    void load();
    void load_deprecated();
    bool take_stored(std::string_view text);
    bool drop_unsendable(std::size_t text_size);

    qe_inventory_t& owner_;
    bool stopped_ = false;
    // The stored queue was read: before that (no configuration yet) there is
    // no cache to write to.
    bool loaded_ = false;
    commands_t commands_;
    std::uint64_t in_flight_ = 0;  // tag of the head's hand-over, 0 when none is out
    std::uint64_t last_tag_ = 0;
    unsigned refusals_ = 0;
    // Inside send_front's loop; a completion there asks for the next head.
    bool sending_ = false;
    bool next_wanted_ = false;
    network::timers::sh_steady save_timer_;
    bool save_pending_ = false;
    boost::signals2::scoped_connection connected_binding_;
};
