// The scanning-service connection against the test scanning service in its
// manual mode over a real unix socket: what the agent sends, how replies and
// scan information reach the callbacks, interruptions, and the faults that
// fail the link.

#include "agent/scan/lumbra_connection.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

using server_t = lm::ServerMessage;
using client_t = lm::ClientMessage;

std::string text_of(const std::exception_ptr& error)
{
    return error ? exception_ptr_text(error) : std::string("ok");
}

struct recording_delegate_t : qe_lumbra_connection_t::delegate_t {
    void on_lumbra_connection_error(std::exception_ptr error) override
    {
        ++errors;
        last_error = exception_ptr_to_error_code(error);
        events.push_back("error " + text_of(error));
    }
    void on_threats_notification(std::int64_t history_id) override
    {
        events.push_back("threat " + std::to_string(history_id));
    }
    void on_scan_info(const lm::ScanInfo& info) override
    {
        events.push_back("info " + std::to_string(info.task_id()));
        if (on_info)
            on_info(info);
    }
    std::vector<std::string> events;
    int errors = 0;
    boost::system::error_code last_error;
    std::function<void(const lm::ScanInfo&)> on_info;
};

server_t reply(server_t::ServerMessageTag tag)
{
    server_t message;
    message.set_tag(tag);
    return message;
}

server_t started(unsigned serial, unsigned task_id)
{
    auto message = reply(server_t::START_SCAN_RESPONSE);
    message.set_serial(serial);
    message.set_task_id(task_id);
    return message;
}

lm::ScanInfo* add_info(server_t& message, unsigned task_id)
{
    auto* info = message.add_info();
    info->set_task_id(task_id);
    info->set_state(lm::SCAN_STATE_RUNNING);
    return info;
}

server_t info_with_result(unsigned task_id, zv::ErrorCode status)
{
    auto message = reply(server_t::SCAN_INFO_NOTIFICATION);
    auto* result = add_info(message, task_id)->mutable_result();
    result->set_stop_time(1);
    result->set_final_status(status);
    return message;
}

// One connection to a manual peer, its delegate and a recording log.
struct connection_harness_t {
    connection_harness_t()
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
        connect();
    }
    ~connection_harness_t()
    {
        if (connection)
            connection->close();
    }

    void connect()
    {
        delegate = std::make_unique<recording_delegate_t>();
        connection = qe_lumbra_connection_t::create(peer.connect(io), delegate.get());
        const auto seen = peer.received.size();
        if (!peer.wait_received(io, seen + 1))
            throw std::runtime_error("no subscription");
    }

    // A scan whose callbacks record into the delegate's event list.
    qe_lumbra_connection_t::task_handle_t start(const std::string& name)
    {
        auto& events = delegate->events;
        return connection->start_scan(
            request_of("/" + name), [&events, name](const lm::ScanProgress& p) {
                events.push_back(name + " progress " + std::to_string(p.files_scanned()));
            },
            [&events, name](const lm::ScanInfoReport& r) { events.push_back(name + " report " + r.scanreport().object()); },
            [&events, name](std::exception_ptr error) { events.push_back(name + " done " + text_of(error)); });
    }
    bool run_until(const std::function<bool()>& done) { return peer.run_until(io, done); }
    bool has_event(const std::string& event) const
    {
        return std::find(delegate->events.begin(), delegate->events.end(), event) != delegate->events.end();
    }
    bool wait_event(const std::string& event)
    {
        return run_until([&] { return has_event(event); });
    }
    std::vector<std::string> lines_with(const std::string& part) const { return ::lines_with(*sink, part); }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    scanner_peer_t peer{{"--manual"}};
    boost::asio::io_context io;
    std::unique_ptr<recording_delegate_t> delegate;
    std::shared_ptr<qe_lumbra_connection_t> connection;
};

}  // namespace

// The subscription first, then one serial counter for scans and threat
// operations; the debug switch logs both directions.
TEST(lumbra_connection, requests_carry_their_fields_and_one_serial_counter)
{
    connection_harness_t h;
    ASSERT_EQ(h.peer.received.size(), 1u);
    const auto& subscription = h.peer.received[0];
    EXPECT_EQ(subscription.tag(), client_t::SUBSCRIBE_TO_SCAN_INFO);
    EXPECT_FALSE(subscription.has_serial());
    EXPECT_EQ(subscription.info_options().progress_interval_ms(), 3000u);
    EXPECT_TRUE(subscription.info_options().report_clean() && subscription.info_options().report_errors() &&
                subscription.info_options().report_threats());
    EXPECT_TRUE(h.lines_with("sending").empty());

    h.connection->debug_ipc = true;
    h.start("a");
    h.connection->request_threat_op(77, zv::THREAT_OP_QUARANTINE, [](std::exception_ptr, zv::ThreatOp) {});
    h.connection->subscribe_to_threats([](const std::string&, long long) {});
    ASSERT_TRUE(h.peer.wait_received(h.io, 4));
    const auto& scan = h.peer.received[1];
    EXPECT_EQ(scan.tag(), client_t::START_SCAN_REQUEST);
    EXPECT_EQ(scan.serial(), 1u);
    EXPECT_EQ(scan.scan_request().included_path(0), "/a");
    const auto& op = h.peer.received[2];
    EXPECT_EQ(op.tag(), client_t::THREAT_OP_REQUEST);
    EXPECT_EQ(op.serial(), 2u);
    EXPECT_EQ(op.threat_id(), 77);
    EXPECT_EQ(op.op(), zv::THREAT_OP_QUARANTINE);
    EXPECT_EQ(op.origin(), zv::APP_QESKAN);
    EXPECT_EQ(op.pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(h.peer.received[3].tag(), client_t::SUBSCRIBE_TO_THREATS);
    EXPECT_EQ(h.lines_with("Debug: [Lumbra connection] sending tag: START_SCAN_REQUEST").size(), 1u);

    h.peer.send(started(1, 5));
    ASSERT_TRUE(h.run_until([&] { return h.connection->task_count() == 1; }));
    EXPECT_EQ(h.lines_with("Debug: [Lumbra connection] received tag: START_SCAN_RESPONSE").size(), 1u);
}

// Scan information: the delegate first, then progress, every report and the
// end; later information of an ended or foreign task reaches the delegate only.
TEST(lumbra_connection, scan_information_reaches_the_callbacks_in_order)
{
    connection_harness_t h;
    h.start("a");
    h.start("b");
    h.peer.send(started(1, 7));
    h.peer.send(started(2, 8));
    ASSERT_TRUE(h.run_until([&] { return h.connection->task_count() == 2; }));

    auto message = reply(server_t::SCAN_INFO_NOTIFICATION);
    auto* info = add_info(message, 7);
    info->mutable_progress()->set_traverse_done(true);
    info->mutable_progress()->set_files_to_scan(3);
    info->mutable_progress()->set_files_scanned(3);
    for (const char* object : {"x", "y", "z"})
        info->add_report()->mutable_scanreport()->set_object(object);
    info->mutable_result()->set_stop_time(1);
    info->mutable_result()->set_final_status(zv::EC_OK);
    add_info(message, 99);
    h.peer.send(message);
    h.peer.send(info_with_result(7, zv::EC_OK));
    h.peer.send(info_with_result(8, zv::EC_IO_ERROR));
    ASSERT_TRUE(h.wait_event("b done IO error"));
    EXPECT_EQ(h.delegate->events,
              (std::vector<std::string>{"info 7", "a progress 3", "a report x", "a report y", "a report z", "a done ok",
                                        "info 99", "info 7", "info 8", "b done IO error"}));
    EXPECT_EQ(h.connection->task_count(), 0u);
    EXPECT_EQ(h.delegate->errors, 0);
}

// Each message stands alone, whatever came before it on the connection: a
// progress, reports or a large frame of one message add nothing to the next.
TEST(lumbra_connection, each_message_carries_only_its_own_information)
{
    connection_harness_t h;
    h.start("a");
    h.peer.send(started(1, 7));
    ASSERT_TRUE(h.run_until([&] { return h.connection->task_count() == 1; }));

    const std::string large(70000, 'l');
    auto with = [](unsigned scanned, std::vector<std::string> objects) {
        auto message = reply(server_t::SCAN_INFO_NOTIFICATION);
        auto* info = add_info(message, 7);
        if (scanned) {
            info->mutable_progress()->set_traverse_done(true);
            info->mutable_progress()->set_files_to_scan(2);
            info->mutable_progress()->set_files_scanned(scanned);
        }
        for (const auto& object : objects)
            info->add_report()->mutable_scanreport()->set_object(object);
        return message;
    };
    for (const auto& m : {with(1, {"x", "y"}), with(0, {"z"}), with(0, {}), with(0, {large}), with(2, {})})
        h.peer.send(m);
    h.peer.send(info_with_result(7, zv::EC_OK));
    ASSERT_TRUE(h.wait_event("a done ok"));
    EXPECT_EQ(h.delegate->events,
              (std::vector<std::string>{"info 7", "a progress 1", "a report x", "a report y", "info 7", "a report z",
                                        "info 7", "info 7", "a report " + large, "info 7", "a progress 2", "info 7",
                                        "a done ok"}));
    EXPECT_EQ(h.delegate->errors, 0);
}

// Service answers to single requests: a refused scan, threat operations, the
// threats subscription and notifications, and a tag the agent does not handle.
TEST(lumbra_connection, service_answers_complete_their_requests)
{
    connection_harness_t h;
    h.start("a");
    auto refused = reply(server_t::START_SCAN_RESPONSE);
    refused.set_serial(1);
    refused.mutable_error()->set_code(zv::EC_NOT_READY);
    refused.mutable_error()->set_what("service busy");
    h.peer.send(refused);
    ASSERT_TRUE(h.wait_event("a done service busy"));
    EXPECT_EQ(h.connection->pending_count(), 0u);

    std::vector<std::string> answers;
    auto record = [&](std::exception_ptr error, zv::ThreatOp op) {
        answers.push_back(text_of(error) + " " + std::to_string(op));
    };
    h.connection->request_threat_op(1, zv::THREAT_OP_DELETE, record);   // serial 2
    h.connection->request_threat_op(2, zv::THREAT_OP_CURE, record);     // serial 3
    h.connection->subscribe_to_threats([&](const std::string& path, long long id) {
        answers.push_back(path + " " + std::to_string(id));
    });
    auto done = reply(server_t::THREATS_OP_RESPONSE);
    done.set_serial(2);
    done.set_op(zv::THREAT_OP_DELETE);
    auto failed = reply(server_t::THREATS_OP_RESPONSE);
    failed.set_serial(3);
    failed.mutable_error()->set_code(zv::EC_IO_ERROR);
    auto subscribed = reply(server_t::THREATS_SUBSCRIBED);
    subscribed.set_dbpath("/var/db/threats.db");
    subscribed.set_history_id(12);
    auto alarm = reply(server_t::THREATS_ALARM);
    auto notification = reply(server_t::THREATS_NOTIFICATION);
    notification.set_history_id(13);
    for (const auto* m : {&done, &failed, &subscribed, &alarm, &notification})
        h.peer.send(*m);
    ASSERT_TRUE(h.wait_event("threat 13"));
    EXPECT_EQ(answers, (std::vector<std::string>{"ok 5", "IO error 0", "/var/db/threats.db 12"}));
    EXPECT_EQ(h.lines_with("Warning: [Lumbra connection] Ignoring unexpected message: THREATS_ALARM").size(), 1u);
    EXPECT_EQ(h.delegate->errors, 0);
}

// An interruption asked for before the service named the task leaves as soon
// as the name arrives, ahead of anything the task's information triggers; a
// second one sends nothing; answers for unknown tasks are ignored, a refusal
// keeps the scan going and a confirmation ends it without error.
TEST(lumbra_connection, interruptions_are_sent_once_when_the_task_is_named)
{
    connection_harness_t h;
    auto a = h.start("a");
    h.connection->interrupt_scan(a);
    h.connection->interrupt_scan(a);
    // The peer's next message is the scan of the task's information callback.
    h.delegate->on_info = [&](const lm::ScanInfo& info) {
        if (info.task_id() == 4)
            h.start("c");
    };
    auto response_and_info = started(1, 4);
    h.peer.send(response_and_info);
    auto info = reply(server_t::SCAN_INFO_NOTIFICATION);
    add_info(info, 4);
    h.peer.send(info);
    ASSERT_TRUE(h.peer.wait_received(h.io, 3));
    EXPECT_EQ(h.peer.received[2].tag(), client_t::INTERRUPT_SCAN_REQUEST);
    EXPECT_EQ(h.peer.received[2].task_id(), 4u);
    ASSERT_TRUE(h.peer.wait_received(h.io, 4));
    EXPECT_EQ(h.peer.received[3].tag(), client_t::START_SCAN_REQUEST);
    h.delegate->on_info = nullptr;

    auto b = h.start("b");  // serial 3
    h.peer.send(started(3, 5));
    ASSERT_TRUE(h.run_until([&] { return h.connection->task_count() == 2; }));
    h.connection->interrupt_scan(b);
    h.connection->interrupt_scan(b);
    auto unknown = reply(server_t::INTERRUPT_SCAN_RESPONSE);
    unknown.set_task_id(42);
    auto refused = reply(server_t::INTERRUPT_SCAN_RESPONSE);
    refused.set_task_id(5);
    refused.mutable_error()->set_code(zv::EC_NOT_READY);
    auto confirmed = reply(server_t::INTERRUPT_SCAN_RESPONSE);
    confirmed.set_task_id(4);
    for (const auto* m : {&unknown, &refused, &confirmed})
        h.peer.send(*m);
    ASSERT_TRUE(h.wait_event("a done ok"));
    EXPECT_EQ(h.peer.received_with(client_t::INTERRUPT_SCAN_REQUEST).size(), 2u);
    EXPECT_EQ(h.lines_with("Cannot interrupt scan task 5: ").size(), 1u);
    EXPECT_EQ(h.lines_with("Debug: Scan task 4 interrupted").size(), 1u);
    EXPECT_EQ(h.connection->task_count(), 1u);
    // The ended task's handle is stale: interrupting it again sends nothing.
    h.connection->interrupt_scan(a);
    h.connection->request_threat_op(1, zv::THREAT_OP_IGNORE, nullptr);
    ASSERT_TRUE(h.peer.wait_received(h.io, 7));
    EXPECT_EQ(h.peer.received_with(client_t::INTERRUPT_SCAN_REQUEST).size(), 2u);
    EXPECT_EQ(h.delegate->errors, 0);
}

// Each fault fails the link once: the socket closes, the delegate hears one
// error, and answers the peer sent behind the fault call nothing.
TEST(lumbra_connection, faults_fail_the_link_once_and_silence_every_callback)
{
    struct case_t {
        const char* name;
        std::function<void(connection_harness_t&)> fault;
        zv::ErrorCode code;
        const char* line;  // the Error line after the prefix, or empty for none
    };
    auto send = [](server_t message) { return [message](connection_harness_t& h) { h.peer.send(message); }; };
    auto subscribed = reply(server_t::THREATS_SUBSCRIBED);
    subscribed.set_dbpath("/db");
    subscribed.set_history_id(1);
    auto unknown_op = reply(server_t::THREATS_OP_RESPONSE);
    unknown_op.set_serial(99);
    auto bare_start = reply(server_t::START_SCAN_RESPONSE);
    bare_start.set_serial(1);
    auto unasked_interrupt = reply(server_t::INTERRUPT_SCAN_RESPONSE);
    unasked_interrupt.set_task_id(3);
    const case_t cases[] = {
        {"start response without error or task id", send(bare_start), zv::EC_BAD_MESSAGE_FORMAT,
         "Cannot process message START_SCAN_RESPONSE: Invalid IPC message format"},
        {"second response for one serial", send(started(1, 3)), zv::EC_PROTOCOL_VIOLATION,
         "Cannot process message START_SCAN_RESPONSE: invalid serial number: 1"},
        {"task id in use", send(started(2, 3)), zv::EC_PROTOCOL_VIOLATION,
         "Cannot process message START_SCAN_RESPONSE: task ID 3 is already in use"},
        {"scan information without info", send(reply(server_t::SCAN_INFO_NOTIFICATION)), zv::EC_BAD_MESSAGE_FORMAT,
         "Cannot process message SCAN_INFO_NOTIFICATION: Invalid IPC message format"},
        {"interruption never asked for", send(unasked_interrupt), zv::EC_PROTOCOL_VIOLATION,
         "Cannot process message INTERRUPT_SCAN_RESPONSE: interruption of task 3 has not been requested"},
        {"second threats subscription answer",
         [&](connection_harness_t& h) {
             h.peer.send(subscribed);
             ASSERT_TRUE(h.wait_event("subscribed"));
             h.delegate->events.clear();
             h.peer.send(subscribed);
         },
         zv::EC_PROTOCOL_VIOLATION, "Cannot process message THREATS_SUBSCRIBED: Threats subscription has not been requested"},
        {"threat operation never asked for", send(unknown_op), zv::EC_PROTOCOL_VIOLATION,
         "Cannot process message THREATS_OP_RESPONSE: No threat operations with serial 99 have been requested"},
        {"threats notification without id", send(reply(server_t::THREATS_NOTIFICATION)), zv::EC_BAD_MESSAGE_FORMAT,
         "Cannot process message THREATS_NOTIFICATION: Invalid IPC message format"},
        {"not a message", [](connection_harness_t& h) { h.peer.send_raw_hex("02000000ffff"); },
         zv::EC_BAD_MESSAGE_FORMAT, ""},
        {"peer closes", [](connection_harness_t& h) { h.peer.close_client(); }, zv::EC_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_harness_t h;
        // Task 3 running (serial 1), a scan pending (serial 2), a threat
        // operation (serial 3) and a threats subscription outstanding.
        h.start("a");
        h.peer.send(started(1, 3));
        ASSERT_TRUE(h.run_until([&] { return h.connection->task_count() == 1; }));
        h.start("b");
        h.connection->request_threat_op(5, zv::THREAT_OP_DELETE, [&](std::exception_ptr, zv::ThreatOp) {
            h.delegate->events.push_back("threat op answered");
        });
        h.connection->subscribe_to_threats([&](const std::string&, long long) {
            h.delegate->events.push_back("subscribed");
        });
        ASSERT_TRUE(h.peer.wait_received(h.io, 5));
        h.delegate->events.clear();

        c.fault(h);
        auto op = reply(server_t::THREATS_OP_RESPONSE);
        op.set_serial(3);
        op.set_op(zv::THREAT_OP_DELETE);
        for (const auto& m : {info_with_result(3, zv::EC_OK), started(2, 4), op, subscribed})
            h.peer.send(m);
        ASSERT_TRUE(h.run_until([&] { return h.delegate->errors > 0 && h.peer.closed > 0; }));
        h.peer.run_until(h.io, [] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(h.delegate->errors, 1);
        ASSERT_EQ(h.delegate->events.size(), 1u) << h.delegate->events.back();
        EXPECT_EQ(h.delegate->events[0].rfind("error ", 0), 0u);
        if (c.code != zv::EC_OK) {
            EXPECT_EQ(h.delegate->last_error, zv::make_error_code(c.code));
        }
        EXPECT_FALSE(h.connection->is_open());
        const auto errors = h.lines_with("Error: [Lumbra connection] ");
        if (*c.line) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], std::string("Error: [Lumbra connection] ") + c.line);
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}
