// The outgoing command queue with its hand-overs captured: order, one command
// in flight, completions that count only for the current head, the stored
// copy across a stop and a restart, stored queues it cannot read or could
// never send, and the keys its kinds are stored by. The program counts what
// it holds through operator new, to show what reading a crafted text takes.
#include "agent/cache/manager.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/app/cache_keys.hpp"
#include "frame/app/persisted_keys.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/timers/manual_time.hpp"
#include "owner_fixture.hpp"
#include "proto/tests/server_peer.hpp"
#include "queued_reports_fixture.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/text/hex.hpp"
#include "shell_output.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

namespace {

// What this program holds through operator new, and the most it held at once
// since `peak_bytes` was last set.
std::atomic<std::size_t> held_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* allocate(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const std::size_t now = held_bytes += malloc_usable_size(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void* allocate_nothrow(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void release(void* p) noexcept
{
    if (!p)
        return;
    held_bytes -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using sh_async_cmd = network::proto::a2s::sh_async_cmd;

struct queue_station_t {
    network::timers::manual_time time;
    owner_harness_t h;
    std::vector<sh_async_cmd> handed;  // every hand-over, held until completed
    explicit queue_station_t(bool keep_state = false) : h(keep_state)
    {
        h.start();
        // The configuration manager's requests at a log-in are not the queue's.
        connector().command_sink = [this](const sh_async_cmd& c) {
            const auto answer = c->reply_name();
            if (answer != "CONFIG" && answer != "RIGHTS" && answer != "SCHEDULE")
                handed.push_back(c);
        };
        h.send(config_response(1));
        EXPECT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    }
    qe_server_connection_t& connector() { return h.owner->get_server_connection(); }
    msg_queue_t& queue() { return h.owner->get_msg_queue(); }
    // Completes hand-over `i` with `delivered` (the client completes a
    // command when it lets go of it).
    void complete(std::size_t i, bool delivered)
    {
        handed.at(i)->succeeded_ = delivered;
        handed.at(i).reset();
    }
    static std::string text(const sh_async_cmd& c)
    {
        std::string out;
        c->build_cmd().copy_to(out);
        return out;
    }
    std::vector<std::string> keywords() const
    {
        std::vector<std::string> out;
        for (const auto& c : const_cast<queue_station_t*>(this)->queue().commands())
            out.push_back(c->keyword());
        return out;
    }
    qe::cache::State stored() const
    {
        qe::cache::store_t store;
        store.set_cache_directory(test_state_dir());
        return *store.state();
    }
};

}  // namespace

TEST(msg_queue, one_head_in_flight_and_completions_of_the_head_only)
{
    queue_station_t s;
    auto& q = s.queue();
    q.add_statistics_cmd({"c=1"});
    ASSERT_EQ(s.handed.size(), 1u) << "a push to an empty queue is handed over at once";
    q.add_end_cmd({"e", 7, 3});
    EXPECT_EQ(s.handed.size(), 1u);

    // The head in flight is not handed over again by a new connection.
    q.send_head();
    EXPECT_EQ(s.handed.size(), 1u);

    // A false completion keeps the head; the next connection hands it over.
    s.h.sink->lines.clear();
    s.complete(0, false);
    EXPECT_TRUE(s.h.has_line("Error: [Message queue] Command sending failed"));
    EXPECT_EQ(s.keywords(), (std::vector<std::string>{"STATISTICS", "END"}));
    q.send_head();
    ASSERT_EQ(s.handed.size(), 2u);
    EXPECT_TRUE(s.h.has_line("Debug: [Message queue] Sending command queue head."));

    // A true completion removes the head and hands over the next one.
    s.complete(1, true);
    EXPECT_EQ(s.keywords(), std::vector<std::string>{"END"});
    ASSERT_EQ(s.handed.size(), 3u);
    EXPECT_EQ(s.text(s.handed[2]).substr(0, 4), "END ");
    s.complete(2, true);
    EXPECT_TRUE(q.commands().empty());
    EXPECT_FALSE(q.head_in_flight());
}

// The statistics payload is the queueing time's 17 digits, a blank and the
// counters, also when the counters are empty.
TEST(msg_queue, statistics_payload_carries_the_queueing_time)
{
    queue_station_t s;
    const std::string now = runtime::timestamp_t::now().to_digits();
    s.queue().add_statistics_cmd({""});
    ASSERT_EQ(s.handed.size(), 1u);
    const std::string wire = s.text(s.handed[0]);
    const auto& stamp = s.queue().commands().front()->timestamp;
    EXPECT_EQ(stamp, now);
    EXPECT_NE(wire.find(stamp), std::string::npos) << wire;
    EXPECT_EQ(wire.rfind("STATISTICS ", 0), 0u) << wire;
}

// A connect order that gives connection settings (without them a start drops
// every server-bound state), to a port where nobody listens.
zv::QEConnection settings_order(const server_peer_t& peer)
{
    std::ifstream pem(peer.certificate_file());
    std::stringstream certificate;
    certificate << pem.rdbuf();
    zv::QEConnection order;
    order.set_server("127.0.0.1:1");
    order.set_certificate(certificate.str());
    return order;
}

// Leaves in the test cache a State with connection settings and this stored
// queue.
void store_queue(const server_peer_t& peer, std::uint32_t version, const std::optional<std::string>& queue)
{
    queue_station_t s;
    s.connector().connection_settings().apply_connect_request(settings_order(peer));
    auto& store = s.h.owner->get_cache_manager().store();
    auto* stored = store.state()->mutable_message_queue();
    stored->set_version(version);
    if (queue)
        stored->set_queue(*queue);
    store.write();
}

// Every kind survives a stop and the next start in order with its time and
// fields; the stored copy stays until the queue drains, and changes are saved
// within a second without a stop.
TEST(msg_queue, kinds_survive_stop_and_restart_in_order)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    const auto order = settings_order(peer);
    std::vector<std::string> stamps;
    {
        queue_station_t s;
        s.connector().connection_settings().apply_connect_request(order);
        auto& q = s.queue();
        q.add_begin_cmd({"b", 1, "bb", 2, 3});
        s.time.advance(std::chrono::milliseconds(5));
        q.add_end_cmd({"e", 4, 5});
        q.add_statistics_cmd({"n=1"});
        q.add_virus_cmd({"v", 6, 7, 8, "c", "d\xff", "e", "f", "g", "h"});
        q.add_jobx_cmd({true, "ja", "jb", "jc"});
        EXPECT_FALSE(s.stored().has_message_queue()) << "saved before a second passed";
        s.time.advance(std::chrono::seconds(1));
        s.h.run_until([&] { return s.stored().has_message_queue(); });
        EXPECT_TRUE(s.stored().has_message_queue());
        for (const auto& c : q.commands())
            stamps.push_back(c->timestamp);
        q.stop();
    }
    queue_station_t s(true);
    auto& q = s.queue();
    ASSERT_EQ(s.keywords(), (std::vector<std::string>{"BEGIN", "END", "STATISTICS", "VIRUS", "JOBEXECUTED"}))
        << testing::PrintToString(s.h.lines_with("queue"));
    std::vector<std::string> loaded;
    for (const auto& c : q.commands())
        loaded.push_back(c->timestamp);
    EXPECT_EQ(loaded, stamps);
    const auto* begin = dynamic_cast<const begin_cmd_t*>(q.commands()[0].get());
    ASSERT_TRUE(begin);
    EXPECT_EQ(std::tie(begin->report.run_id, begin->report.code, begin->report.user, begin->report.engine_version,
                       begin->report.records),
              std::make_tuple(std::string("b"), 1u, std::string("bb"), 2u, 3u));
    const auto* virus = dynamic_cast<const virus_cmd_t*>(q.commands()[3].get());
    ASSERT_TRUE(virus);
    EXPECT_EQ(virus->report.sha256, "h");
    EXPECT_NE(virus->report.path, "d\xff") << "invalid UTF-8 is escaped";
    const auto* job = dynamic_cast<const jobx_cmd_t*>(q.commands()[4].get());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->connector, &s.connector());
    EXPECT_TRUE(job->report.success);
    EXPECT_EQ(job->report.text, "jc");
    EXPECT_TRUE(s.stored().has_message_queue()) << "kept until drained";

    // Draining them all removes the stored copy.
    for (int i = 0; i < 5; ++i) {
        if (s.handed.empty())
            q.send_head();
        ASSERT_FALSE(s.handed.empty());
        auto c = s.handed.back();
        s.handed.clear();
        c->succeeded_ = true;
        c.reset();
    }
    EXPECT_TRUE(q.commands().empty());
    s.time.advance(std::chrono::seconds(1));
    EXPECT_TRUE(s.h.run_until([&] { return !s.stored().has_message_queue(); }));
}

// The keys a stored queue names its kinds by are the shared table's, in the
// table's order; the job result travels under a key of the queue's own.
TEST(msg_queue, stored_kinds_carry_the_shared_keys)
{
    commands_t commands;
    commands.push_back(new begin_cmd_t);
    commands.push_back(new end_cmd_t);
    commands.push_back(new statistics_cmd_t);
    commands.push_back(new virus_cmd_t);
    commands.push_back(new jobx_cmd_t);
    const std::string text = queue_text(commands);
    // A text archive writes each class key once, as its length and its text.
    std::istringstream tokens(text);
    std::vector<std::string> written;
    std::string previous, token;
    while (tokens >> token) {
        if (token.ends_with("_cmd_t")) {
            EXPECT_EQ(previous, std::to_string(token.size())) << text;
            written.push_back(token);
        }
        previous = token;
    }
    std::vector<std::string> expected(std::begin(persisted_keys::command_queue),
                                      std::end(persisted_keys::command_queue));
    expected.push_back("jobx_cmd_t");
    EXPECT_EQ(written, expected) << text;
}

// An older installation's "queue" file whose digest holds but whose text is
// no queue: the conversion fails with its Error line and the file stays on
// disk, unconverted, for another try.
TEST(msg_queue, deprecated_queue_that_cannot_be_converted_stays)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(test_state_dir(), ec))
        std::filesystem::remove_all(entry.path(), ec);
    const std::string path = test_state_dir() + "/queue";
    const std::string& key = deprecated_key_text();
    const std::string plain = "not a queue";
    int status = 0;
    const std::string out = shell_output(
        std::string("ZV_PROTOC='") + ZV_PROTOC + "' ZV_SOURCE_ROOT='" + ZV_SOURCE_ROOT + "' ZV_PROTOBUF_INCLUDE='" +
            ZV_PROTOBUF_INCLUDE + "' DEPRECATED_KEY=" + runtime::to_hex(key.data(), key.size()) +
            " /usr/bin/python3 " TEST_SOURCE_ROOT "/agent/cache/tests/cache_file_tool.py deprecated '" +
            runtime::to_hex(plain.data(), plain.size()) + "' '" + path + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
    const auto written = std::filesystem::file_size(path);

    queue_station_t s(true);
    EXPECT_EQ(s.h.lines_with("Error: [Message queue] Cannot load message queue from deprecated cache: ").size(), 1u);
    EXPECT_TRUE(s.queue().commands().empty());
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), written);
}

// Stored queues that cannot be used: another version, no queue text, a text
// that breaks off (only whole elements are kept), a class key this build does
// not know, a key of another stored format's class (the scheduler's). The
// stored field goes, and the agent goes on.
TEST(msg_queue, unreadable_stored_queue_is_logged_and_removed)
{
    std::string text;
    {
        commands_t commands;
        commands.push_back(new end_cmd_t({"one", 1, 1}));
        commands.push_back(new end_cmd_t({"two", 2, 2}));
        text = queue_text(commands);
    }
    // The class key is written once, with the first element of its class.
    const auto with_key = [&text](const std::string& key) {
        std::string crafted = text;
        const auto at = crafted.find("9 end_cmd_t");
        EXPECT_NE(at, std::string::npos) << text;
        return at == std::string::npos ? crafted : crafted.replace(at, 11, key);
    };
    // A text whose last item is a string: the statistics counters.
    std::string ends_in_text;
    {
        commands_t commands;
        commands.push_back(new end_cmd_t({"one", 1, 1}));
        commands.push_back(new statistics_cmd_t({"n=12345"}));
        ends_in_text = queue_text(commands);
    }
    const auto counters_cut_to = [&ends_in_text](const std::string& kept) {
        const auto at = ends_in_text.rfind("n=12345");
        EXPECT_NE(at, std::string::npos) << ends_in_text;
        return ends_in_text.substr(0, at) + kept;
    };
    struct row_t {
        const char* name;
        std::uint32_t version;
        std::optional<std::string> queue;
        std::size_t kept;
    };
    const row_t rows[] = {
        {"version 2", 2, text, 0},
        {"no queue", 1, std::nullopt, 0},
        {"broken off", 1, text.substr(0, text.rfind("two") + 1), 1},
        // The text ends inside its last string: well short of its length,
        // or one character short once the blank after the length is counted.
        {"broken off in the last text", 1, counters_cut_to("n=12"), 1},
        {"last text one short", 1, counters_cut_to("n=1234"), 1},
        {"unknown class key", 1, with_key("9 old_cmd_t"), 0},
        {"class of the schedule", 1, with_key("11 daily_job_t"), 0},
        {"class of the schedule's tasks", 1, with_key("10 log_task_t"), 0},
    };
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store_queue(peer, row.version, row.queue);
        queue_station_t s(true);
        EXPECT_EQ(s.h.lines_with("Error: [Message queue] Cannot load message queue from cache: ").size(), 1u)
            << testing::PrintToString(s.h.sink->lines);
        if (row.version != 1 || !row.queue) {
            EXPECT_EQ(s.h.lines_with("message queue: ").size(), 1u);
        }
        EXPECT_EQ(s.queue().commands().size(), row.kept);
        for (const auto& c : s.queue().commands())
            EXPECT_TRUE(c);
        EXPECT_FALSE(s.stored().has_message_queue());
    }
}

// A head the server refuses ten times in a row while the connection is up is
// dropped with an error naming it, and the next command goes out; refusals
// before it are only logged.
TEST(msg_queue, a_head_refused_ten_times_is_dropped)
{
    server_peer_t peer({"session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*", "expect-close 30"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    queue_station_t s;
    auto order = settings_order(peer);
    order.set_server("127.0.0.1:" + std::to_string(peer.port()));
    order.set_login("station-7");
    order.set_password("pw");
    s.connector().on_connect_request(order);
    ASSERT_TRUE(s.h.run_until([&] { return s.connector().is_connected(); }, std::chrono::seconds(30)))
        << peer.trace();
    s.handed.clear();  // the installed software, reported at the log-in
    auto& q = s.queue();
    q.add_statistics_cmd({"poison"});
    q.add_end_cmd({"next", 1, 1});
    for (unsigned i = 1; i <= msg_queue_t::max_refusals; ++i) {
        SCOPED_TRACE(i);
        if (!q.head_in_flight())
            q.send_head();
        ASSERT_EQ(s.handed.size(), i);
        s.complete(i - 1, false);
        EXPECT_EQ(q.commands().size(), i < msg_queue_t::max_refusals ? 2u : 1u);
    }
    EXPECT_EQ(s.h.lines_with("Error: [Message queue] Dropping command STATISTICS ").size(), 1u);
    EXPECT_EQ(s.keywords(), std::vector<std::string>{"END"});
    ASSERT_EQ(s.handed.size(), msg_queue_t::max_refusals + 1) << "the next command goes out";
    EXPECT_EQ(s.text(s.handed.back()).substr(0, 4), "END ");
}

// The client completes a command of a kind the server refuses (NOSCANSTAT
// and the like) as delivered inside its hand-over; a backlog of them drains
// in one loop, never one call deeper per command.
TEST(msg_queue, a_refused_backlog_drains_without_recursion)
{
    queue_station_t s;
    auto& q = s.queue();
    constexpr std::size_t backlog = 100000;
    for (std::size_t i = 0; i < backlog; ++i)
        q.add_statistics_cmd({"n=" + std::to_string(i)});
    ASSERT_EQ(s.handed.size(), 1u);
    std::size_t refused = 0;
    s.connector().command_sink = [&](const sh_async_cmd& c) {
        c->succeeded_ = true;
        ++refused;
    };
    s.complete(0, true);
    EXPECT_EQ(refused, backlog - 1);
    EXPECT_TRUE(q.commands().empty());
    EXPECT_FALSE(q.head_in_flight());
}

// A queue stored by an earlier build (fixtures/stored_queue.txt, one command
// of each kind with a value of its own in every field) reads back field by
// field and is written again byte for byte.
TEST(msg_queue, stored_queue_reads_back_and_is_written_unchanged)
{
    std::ifstream file(TEST_SOURCE_ROOT "/agent/core/tests/fixtures/stored_queue.txt", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream stored;
    stored << file.rdbuf();
    commands_t commands;
    read_queue_text(stored.str(), commands);
    ASSERT_EQ(commands.size(), 5u);
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(commands[i]->timestamp, "2026122808300000" + std::to_string(i + 1));

    using namespace queued_reports;
    expect_queued<begin_cmd_t>(commands[0], begin);
    expect_queued<end_cmd_t>(commands[1], end);
    expect_queued<statistics_cmd_t>(commands[2], statistics);
    expect_queued<virus_cmd_t>(commands[3], virus);
    EXPECT_EQ(static_cast<const virus_cmd_t&>(*commands[3]).reserved, 0u);
    expect_queued<jobx_cmd_t>(commands[4], job);

    EXPECT_EQ(queue_text(commands), stored.str());
}

// Stored texts of a few hundred bytes whose element count or string lengths
// claim far more than the text holds: refused with their cause before any
// memory is taken for what they claim.
TEST(msg_queue, counts_and_lengths_beyond_the_text_take_no_memory)
{
    commands_t commands;
    commands.push_back(new end_cmd_t({"one", 1, 1}));
    const std::string text = queue_text(commands);
    const std::string stamp = commands.front()->timestamp;
    const auto replaced = [&text](const std::string& what, const std::string& by) {
        std::string crafted = text;
        const auto at = crafted.find(what);
        EXPECT_NE(at, std::string::npos) << text;
        return at == std::string::npos ? crafted : crafted.replace(at, what.size(), by);
    };
    const std::string count = std::to_string(std::size_t(1) << 22);    // 32 MiB of element pointers
    const std::string length = std::to_string(std::size_t(1) << 25);   // 32 MiB of text
    const struct {
        const char* name;
        std::string text;
        const char* cause;
    } rows[] = {
        {"element count", replaced(" 0 0 1 0 ", " 0 0 " + count + " 0 "), "count beyond the text left in queue archive"},
        {"class key length", replaced("9 end_cmd_t", length + " end_cmd_t"),
         "string length beyond the text left in queue archive"},
        {"timestamp length", replaced("17 " + stamp, length + " " + stamp),
         "string length beyond the text left in queue archive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        commands_t read;
        const std::size_t before = held_bytes.load();
        peak_bytes = before;
        std::string cause;
        try {
            read_queue_text(row.text, read);
        } catch (const std::exception& e) {
            cause = e.what();
        }
        EXPECT_EQ(cause, row.cause) << row.text;
        EXPECT_LT(peak_bytes.load() - before, std::size_t(1) << 20)
            << "held at once while " << row.text.size() << " bytes were read";
        EXPECT_TRUE(read.empty());
    }
}

// A stored report whose command is larger than the server link lets wait to
// be sent would end every session: it goes at load with an Error line naming
// it, and the queue is stored again without it.
TEST(msg_queue, stored_report_beyond_the_send_cap_is_dropped_at_load)
{
    constexpr std::size_t cap = network::transformation_layer::max_pending_bytes;
    commands_t commands;
    commands.push_back(new end_cmd_t({"one", 1, 1}));
    // Every byte of the counters is sent as %01: three times the stored size.
    commands.push_back(new statistics_cmd_t({std::string(cap / 3 + 1, '\x01')}));
    commands.push_back(new end_cmd_t({"two", 2, 2}));
    const std::string dropped = "STATISTICS " + commands[1]->timestamp;
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    store_queue(peer, 1, queue_text(commands));
    commands.clear();
    queue_station_t s(true);
    const auto lines = s.h.lines_with("Error: [Message queue] ");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("Error: [Message queue] Dropping stored command " + dropped + ": ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" bytes, more than the " + std::to_string(cap) + " a send may hold")) << lines[0];
    EXPECT_EQ(s.keywords(), (std::vector<std::string>{"END", "END"}));
    const auto stored = s.stored();
    ASSERT_TRUE(stored.has_message_queue());
    commands_t kept;
    read_queue_text(stored.message_queue().queue(), kept);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(static_cast<const end_cmd_t&>(*kept[1]).report.run_id, "two");
}

// A large stored queue, read and then changed and saved, leaves the program
// holding its commands, the State's stored text and the store's copy of what
// the file holds: no copy of the text made while reading, and no further
// serialization or sealed file kept for the next write.
TEST(msg_queue, a_large_stored_queue_read_and_saved_is_held_three_times)
{
    constexpr std::size_t size = std::size_t(8) << 20;
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    {
        commands_t commands;
        commands.push_back(new statistics_cmd_t({std::string(size, 'n')}));
        store_queue(peer, 1, queue_text(commands));
    }
    const std::size_t before = held_bytes.load();
    {
        queue_station_t s(true);
        ASSERT_EQ(s.keywords(), std::vector<std::string>{"STATISTICS"});
        s.h.sink->lines.clear();
        s.queue().add_end_cmd({"e", 1, 1});
        s.time.advance(std::chrono::seconds(1));
        ASSERT_TRUE(s.h.run_until([&] { return s.h.has_line("Debug: [Message queue] Serializing message queue"); }));
        EXPECT_TRUE(s.h.lines_with("Error").empty()) << testing::PrintToString(s.h.sink->lines);
        const std::size_t held = held_bytes.load() - before;
        EXPECT_GT(held, 3 * size) << "the queue, the State and the store's copy";
        EXPECT_LT(held, 3 * size + size / 2);
    }
}
