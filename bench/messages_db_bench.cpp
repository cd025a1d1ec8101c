// The server-messages database against the sqlite3 command line running the
// same statements on a file of its own: 100,000 notifications inserted (ours
// in the batches the worker forms, the tool in one transaction), then paged
// through 1,000 at a time, newest first, by the keyset condition. Each
// iteration runs both sides; "ratio" = our time / the tool's (process start
// included on its side; below 1 is faster).
#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "agent/core/messages_db.hpp"
#include "tool_timing.hpp"

namespace {

// Runs handlers of `io` until `done()`, waiting for the worker's posts.
template <typename Done>
void run_until(boost::asio::io_context& io, Done done)
{
    io.restart();
    auto guard = boost::asio::make_work_guard(io);
    while (!done())
        io.run_one();
}

using bench_support::seconds_of;
using bench_support::timed_command;
using db_t = qe_server_messages_db_t;

constexpr int rows = 100000;
constexpr int page = 1000;

qe::Notification row(int i)
{
    qe::Notification n;
    n.set_uuid("uuid-" + std::to_string(i));
    n.set_server("server-" + std::to_string(i % 7));
    n.set_subject("subject " + std::to_string(i));
    n.set_body("a body of some length for message " + std::to_string(i));
    n.set_type(qe::QE_ALERT_INFECTION);
    n.set_timestamp(1700000000 + static_cast<std::uint64_t>(i % 5000));
    n.set_station_id("station-id");
    n.set_station_name("station");
    n.set_station_ip("10.0.0.1");
    n.set_is_read(i % 3 == 0);
    return n;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string insert_text(const qe::Notification& n)
{
    return "INSERT OR IGNORE INTO messages (uuid, server, subject, body, type, timestamp, station_id, station_name, "
           "station_ip, is_read) VALUES (" +
           quoted(n.uuid()) + ", " + quoted(n.server()) + ", " + quoted(n.subject()) + ", " + quoted(n.body()) + ", " +
           std::to_string(n.type()) + ", " + std::to_string(n.timestamp()) + ", " + quoted(n.station_id()) + ", " +
           quoted(n.station_name()) + ", " + quoted(n.station_ip()) + ", " + (n.is_read() ? "1" : "0") + ");\n";
}

struct counting_delegate_t : db_t::delegate_t {
    void on_inserted(const db_t::notifications_t& n) override { inserted += n.size(); }
    void on_removed(const db_t::strings_t&) override {}
    void on_marked_as_read(const db_t::strings_t&) override {}
    void on_removed_all() override {}
    void on_marked_as_read_all() override {}
    void on_error(const std::exception_ptr&) override { failed = true; }
    std::size_t inserted = 0;
    bool failed = false;
};

struct scratch_t {
    scratch_t()
    {
        char pattern[] = "/tmp/zv-bench-XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~scratch_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

db_t::sortings_t newest_first()
{
    db_t::sortings_t keys;
    auto* key = keys.Add();
    key->set_field(qe::NotificationSorting::SORT_TIMESTAMP);
    key->set_order(qe::NotificationSorting::SORT_DESCENDING);
    return keys;
}

// Every page of the table through the database; the cursor rows of the pages.
std::vector<qe::Notification> page_through(boost::asio::io_context& io, db_t& db)
{
    std::vector<qe::Notification> cursors;
    boost::optional<qe::Notification> after;
    for (;;) {
        bool done = false;
        int got = 0;
        db.load_notifications({}, page, newest_first(), after, [&](const std::exception_ptr&, db_t::notifications_t r) {
            got = r.size();
            if (got > 0)
                after = r[got - 1];
            done = true;
        });
        run_until(io, [&] { return done; });
        if (got < page)
            return cursors;
        cursors.push_back(*after);
    }
}

// The same SELECTs as text for the tool, with the cursor values written in.
std::string paging_script(const std::vector<qe::Notification>& cursors)
{
    std::string script = "SELECT * FROM messages ORDER BY timestamp DESC , uuid ASC LIMIT 1000 ;\n";
    for (const auto& c : cursors) {
        const std::string t = std::to_string(c.timestamp());
        script += "SELECT * FROM messages WHERE ( ( timestamp < " + t + " ) OR ( timestamp = " + t + " AND uuid > " +
                  quoted(c.uuid()) + " )) ORDER BY timestamp DESC , uuid ASC LIMIT 1000 ;\n";
    }
    return script;
}

void BM_insert_100k_vs_sqlite3(benchmark::State& state)
{
    std::string script = "BEGIN TRANSACTION;\n";
    for (int i = 0; i < rows; ++i)
        script += insert_text(row(i));
    script += "COMMIT TRANSACTION;\n";
    double ours = 0, tool = 0;
    for (auto _ : state) {
        scratch_t scratch;
        ours += seconds_of([&] {
            boost::asio::io_context io;
            counting_delegate_t delegate;
            db_t db(io, delegate, scratch.dir + "/ours.db");
            for (int i = 0; i < rows; ++i)
                db.insert(row(i));
            run_until(io, [&] { return delegate.inserted >= rows || delegate.failed; });
        });
        {
            // The table first, outside the timing.
            boost::asio::io_context io;
            counting_delegate_t delegate;
            db_t create(io, delegate, scratch.dir + "/tool.db");
        }
        bench_support::write_file(scratch.dir + "/insert.sql", script);
        tool += timed_command("sqlite3 " + scratch.dir + "/tool.db < " + scratch.dir + "/insert.sql");
    }
    state.counters["ratio"] = ours / tool;
    state.counters["rows/s"] = benchmark::Counter(double(rows) * double(state.iterations()) / ours);
}
BENCHMARK(BM_insert_100k_vs_sqlite3)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_paging_100k_vs_sqlite3(benchmark::State& state)
{
    scratch_t scratch;
    const std::string path = scratch.dir + "/paged.db";
    boost::asio::io_context io;
    counting_delegate_t delegate;
    db_t db(io, delegate, path);
    for (int i = 0; i < rows; ++i)
        db.insert(row(i));
    run_until(io, [&] { return delegate.inserted >= rows; });
    const auto cursors = page_through(io, db);
    bench_support::write_file(scratch.dir + "/paging.sql", paging_script(cursors));
    double ours = 0, tool = 0;
    for (auto _ : state) {
        ours += seconds_of([&] { benchmark::DoNotOptimize(page_through(io, db).size()); });
        tool += timed_command("sqlite3 " + path + " < " + scratch.dir + "/paging.sql > /dev/null");
    }
    state.counters["ratio"] = ours / tool;
    state.counters["pages"] = double(cursors.size() + 1);
}
BENCHMARK(BM_paging_100k_vs_sqlite3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
