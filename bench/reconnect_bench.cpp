// Reconnection storm after a server restart: N stations (1,000 by default) in
// one process on one io_context, each the agent's client over the whole
// connection stack and real loopback TCP, against a server in a child process that
// speaks the handshake and login (and, in the full mode, zlib and the
// exchange after the login; see ZV_BENCH_LOGIN). Each station has its own
// login and random seed; its delay after the lost connection is the connector's draw,
// random_reconnect_timeout(120, 180), from its own sequence (the process-wide
// generator is seeded with the station's seed and stepped to the station's
// next draw, which equals one generator per station). Every delay waits on a
// network timer and the clock is the manual test clock, so the 180 s window
// passes in seconds.
//
// Prints the histogram of logins per second after the restart, each counted
// in the second its delay ended (so the figure depends on the seeds alone)
// and beside it in the second it was complete on the test clock, the
// busiest second's share by both, the real time the storm took, the share
// back within the 120-180 s window, memory (resident and heap in use) and
// CPU per station after the first logins and after the reconnections (the
// stations' process; the server runs in its own), and the logins per
// station. The goal is at most 3% in the busiest second; fewer stations than
// about 3,500 drawing uniformly pass it by chance alone (1,000 put 31 in one
// second for about one seed in 20), so a second is allowed the larger of 3%
// and the count that a uniform draw of that many stations exceeds in its
// busiest second with a chance below 1e-6 (the binomial tail of one second,
// times the 61 seconds): 43 of 1,000, and from 10,000 stations on the 3%.
// Exit status 1 when the busiest second holds more than that, a login was
// missing or doubled or a station did not come back.
//
// The server runs in a child process, so that each process needs one
// descriptor per station and a few of its own (N + 64); the soft limit is
// raised to the hard one, and a hard limit short of that is reported (exit
// status 2). The logins are counted by the stations, on the test clock.
//   ZV_BENCH_STATIONS  number of stations (default 1000)
//   ZV_BENCH_SEED      seed of the stations' seeds, for a repeatable run;
//                      default: each station's seed from the random device
//   ZV_BENCH_LOGIN     bare (default): the handshake and login alone, without
//                      filters; full: zlib on the stream, and each login
//                      counts once the server has answered the requests the
//                      agent makes after it (its sections, rights, schedule)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/core/server_connection.hpp"
#include "network/layers/transformation_layer.hpp"
#include "proto/a2s/client.hpp"
#include "proto/a2s/request_commands.hpp"
#include "frame/log/agent_log.hpp"
#include "network/timers/manual_time.hpp"
#include "network/timers/steady.hpp"
#include "proto/tests/server_key.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/time_units.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The connector's delay after a lost connection: whole seconds, uniform.
constexpr int delay_min_s = 120, delay_max_s = 180;
constexpr int delay_seconds = delay_max_s - delay_min_s + 1;

// The test clock's reading in ticks (10 ns).
std::int64_t uptime_ticks() { return static_cast<std::int64_t>(runtime::uptime_ns() / 10); }

// The server: the handshake and login of the text protocol at 3.62
// (PROTOCOL, SIGNATURE over the station's SIGNMESSAGE with the server's GOST
// key, CHALLENGE on START, AUTHORIZE OK on LOGIN; the LOGIN answer is not
// checked). Bare, it offers no filters and then reads and drops whatever the
// station sends. Full, it offers zlib (switched on in both directions after
// SIGNATURE, as from 3.1) and answers the station's requests after the login
// as the test server does: GETCONFIG with an empty tree, GETRIGHTS and
// GETMYSCHEDULE; other commands are dropped.
class server_t {
public:
    server_t(asio::io_context& io, server_key_t& key, bool full) : io_(io), acceptor_(io), key_(key), full_(full) {}

    void listen(unsigned short port)
    {
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(at.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen(4096);
        accept();
    }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Closes every connection and the listening socket, then listens again on
    // the same port.
    void restart()
    {
        const auto port = endpoint().port();
        acceptor_.close();
        for (auto& weak : connections_)
            if (auto c = weak.lock())
                c->socket.close();
        connections_.clear();
        listen(port);
    }

    std::size_t accept_errors = 0;

private:
    struct connection_t {
        explicit connection_t(asio::io_context& io) : socket(io) {}
        ~connection_t()
        {
            if (zlib) {
                ::inflateEnd(&inflater);
                ::deflateEnd(&deflater);
            }
        }
        tcp::socket socket;
        std::array<char, 16384> raw;
        std::string plain;                  // received through the filters, not yet parsed
        std::string queued, writing;        // the bytes to send, and those being sent
        std::vector<std::string> received;  // commands without sequence numbers
        unsigned sent = 0;
        bool logged_in = false;
        bool zlib = false;
        z_stream inflater{}, deflater{};
    };

    void accept()
    {
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                return;  // closed by restart
            if (ec) {
                // Out of descriptors or a connection reset before its
                // accept: the server goes on, or every later station would
                // hang connected but unanswered.
                ++accept_errors;
                accept();
                return;
            }
            auto c = std::make_shared<connection_t>(io_);
            c->socket = std::move(socket);
            connections_.push_back(c);
            send(c, full_ ? "PROTOCOL 3 62 AGENT,COMP" : "PROTOCOL 3 62 AGENT");
            serve(c);
            accept();
        });
    }
    void serve(const std::shared_ptr<connection_t>& c)
    {
        c->socket.async_read_some(asio::buffer(c->raw), [this, c](const boost::system::error_code& ec, std::size_t n) {
            if (ec)
                return;
            if (!c->logged_in || full_)
                take(c, c->raw.data(), n);
            serve(c);
        });
    }
    // Received bytes through the filters, then each complete line.
    void take(const std::shared_ptr<connection_t>& c, const char* data, std::size_t size)
    {
        if (c->zlib)
            through(c->inflater, ::inflate, data, size, c->plain);
        else
            c->plain.append(data, size);
        std::size_t end;
        while ((end = c->plain.find("\r\n")) != std::string::npos) {
            std::string line = c->plain.substr(0, end);
            c->plain.erase(0, end + 2);
            if (handle(c, line) && !c->plain.empty()) {
                // Bytes behind the switching point pass through the filter.
                const std::string rest = std::move(c->plain);
                c->plain.clear();
                through(c->inflater, ::inflate, rest.data(), rest.size(), c->plain);
            }
        }
    }
    // Answers one command; true when it switched zlib on.
    bool handle(const std::shared_ptr<connection_t>& c, std::string line)
    {
        const std::string seq = line.substr(0, line.find(' '));
        line.erase(0, line.find(' ') + 1);
        const std::string name = line.substr(0, line.find(' '));
        if (c->logged_in) {
            if (name == "GETCONFIG") {
                static const std::string empty_tree = R"({"mstr":["r"],"slav":{"r":{"attr":{}}}})";
                const std::string component = line.substr(line.find(' ') + 1);
                send(c, "CONFIG T" + std::to_string(empty_tree.size()) + " " + seq + " " + component + "\r\n" +
                            empty_tree);
            } else if (name == "GETRIGHTS") {
                send(c, "RIGHTS 2 1 1 0x5 0");
            } else if (name == "GETMYSCHEDULE") {
                send(c, "SCHEDULE 0");
            }
            return false;
        }
        c->received.push_back(line);
        if (name == "SIGNMESSAGE") {
            send(c, key_.signature_line(c->received));
            // On when both sides announced it.
            if (full_ && c->received.front().find(",COMP") != std::string::npos) {
                c->zlib = true;
                ::inflateInit2(&c->inflater, 15);
                ::deflateInit2(&c->deflater, 8, Z_DEFLATED, 15, 7, Z_DEFAULT_STRATEGY);
                return true;
            }
        } else if (name == "START") {
            send(c, "CHALLENGE c");
        } else if (name == "LOGIN") {
            c->logged_in = true;
            send(c, "AUTHORIZE OK 0 0");
        }
        return false;
    }
    // `size` bytes through the zlib stream `z` (inflate, or deflate with a
    // sync flush), appended to `out`.
    template <class Step>
    static void through(z_stream& z, Step step, const char* data, std::size_t size, std::string& out)
    {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        char chunk[16384];
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk);
            z.avail_out = sizeof chunk;
            step(&z, Z_SYNC_FLUSH);
            out.append(chunk, sizeof chunk - z.avail_out);
        } while (z.avail_out == 0);
    }
    // One command, numbered; written in order, one write at a time.
    void send(const std::shared_ptr<connection_t>& c, const std::string& line)
    {
        const std::string text = std::to_string(c->sent++) + " " + line + "\r\n";
        if (c->zlib)
            through(c->deflater, ::deflate, text.data(), text.size(), c->queued);
        else
            c->queued += text;
        if (c->writing.empty())
            write(c);
    }
    void write(const std::shared_ptr<connection_t>& c)
    {
        c->writing.swap(c->queued);
        asio::async_write(c->socket, asio::buffer(c->writing),
                          [this, c](const boost::system::error_code& ec, std::size_t) {
                              c->writing.clear();
                              if (!ec && !c->queued.empty())
                                  write(c);
                          });
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    server_key_t& key_;
    const bool full_;
    std::vector<std::weak_ptr<connection_t>> connections_;
};

// How many stations are logged in and how many wait out a delay, kept by
// the stations, so that the run's conditions cost nothing per handler.
struct tally_t {
    std::size_t logged_in = 0;
    std::size_t waiting = 0;
    int restarts = 0;  // server restarts so far
    // Of each login since the last restart, in uptime ticks: when the delay
    // that led to it ended (the seeds' figure, whatever the machine's load),
    // and when the login was complete on the test clock (later when the
    // stations lag behind the clock).
    std::vector<std::int64_t> login_due, login_done;
    std::multiset<std::int64_t> due;  // uptime ticks at which the running delays end
    // Every station is logged in or waits, and no delay that has come due
    // still waits for its handler.
    bool settled(std::size_t count) const
    {
        return logged_in + waiting == count &&
               (due.empty() || *due.begin() > uptime_ticks());
    }
};

// One station: the agent's client over the whole connection stack
// (transformation, discovery and transport layers) with its own login; after
// a lost connection or a failed attempt it waits the connector's delay.
class station_t {
public:
    station_t(asio::io_context& io, tally_t& tally, bool full, const std::string& target,
              network::proto::connection_params_t params, std::uint32_t seed)
        : tally_(tally), full_(full), target_(target), params_(std::move(params)), seed_(seed),
          timer_(network::timers::make_steady(io.get_executor()))
    {
        network::layer_settings_t settings(0);
        layer_ = network::transformation_layer::create(io.get_executor(), settings);
        client_ = network::proto::a2s::client::create(layer_);
        client_->on_connected.connect([this](network::proto::a2s::connection_errors code, const char*) {
            if (code != network::proto::a2s::connection_errors::none) {
                ++failures;
                lost();
            } else if (full_) {
                // As the configuration manager at each login: the agent's
                // three sections, the rights and the schedule.
                answers_ = 0;
                for (const unsigned component : {145u, 30u, 39u})
                    client_->send(network::proto::a2s::commands::get_config(component));
                client_->send(network::proto::a2s::commands::get_rights());
                client_->send(network::proto::a2s::commands::get_schedule());
            } else {
                logged_in_now();
            }
        });
        client_->on_config.connect([this](unsigned, unsigned, const network::proto::cfg::config_t&) { answered(); });
        client_->on_rights.connect([this](const rights::rights_t&) { answered(); });
        client_->on_schedule.connect([this](const std::string&) { answered(); });
        client_->on_disconnected.connect([this] { lost(); });
    }
    ~station_t()
    {
        timer_->cancel();
        layer_->disconnect();
    }

    void connect() { client_->connect(target_, params_); }

    bool logged_in = false;
    bool waiting = false;  // a reconnection delay is running
    int failures = 0;
    int logins[2] = {0, 0};  // before and after the restart

private:
    // A login counts once the requests after it, in the full mode, have
    // all been answered.
    void logged_in_now()
    {
        set_logged_in(true);
        ++logins[std::min(tally_.restarts, 1)];
        tally_.login_due.push_back(due_at_);
        tally_.login_done.push_back(uptime_ticks());
    }
    void answered()
    {
        if (++answers_ == 5)
            logged_in_now();
    }
    void set_logged_in(bool value)
    {
        if (logged_in != value)
            value ? ++tally_.logged_in : --tally_.logged_in;
        logged_in = value;
    }
    void set_waiting(bool value, std::int64_t ticks = 0)
    {
        if (waiting == value)
            return;
        if (value) {
            ++tally_.waiting;
            due_at_ = uptime_ticks() + ticks;
            due_ = tally_.due.insert(due_at_);
        } else {
            --tally_.waiting;
            tally_.due.erase(due_);
        }
        waiting = value;
    }
    // As the connector after a lost connection: a fresh delay of 120-180 s.
    void lost()
    {
        if (waiting)
            return;
        set_logged_in(false);
        const std::int64_t delay = draw(delay_min_s, delay_max_s) * runtime::time::ticks_per_second;
        set_waiting(true, delay);
        timer_->expires_after(delay);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            set_waiting(false);
            if (!ec)
                connect();
        });
    }
    // The station's next draw from its own sequence.
    int draw(int min, int max)
    {
        seed_reconnect_random(seed_);
        int delay = 0;
        for (int i = 0; i <= draws_; ++i)
            delay = random_reconnect_timeout(min, max);
        ++draws_;
        return delay;
    }

    tally_t& tally_;
    const bool full_;
    int answers_ = 0;
    std::multiset<std::int64_t>::iterator due_;
    std::int64_t due_at_ = 0;  // when the last delay ended, in uptime ticks
    std::string target_;
    network::proto::connection_params_t params_;
    std::uint32_t seed_;
    int draws_ = 0;
    network::timers::sh_steady timer_;
    std::shared_ptr<network::transformation_layer> layer_;
    std::shared_ptr<network::proto::a2s::client> client_;
};

struct usage_t {
    double rss_kib;
    double heap_kib;  // allocated and not yet freed: malloc's chunks in use and its mapped blocks
    double cpu_seconds;
};

double resident_kib()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024.0);
}

// The resident set is read after malloc_trim(0): the stations' lost
// connections free their state (zlib's above all) at once and the new ones
// allocate theirs elsewhere, and malloc would keep the freed pages resident,
// which a single agent reuses at its next connection. The heap in use counts
// what the stations hold, touched or not (deflate's tables are allocated
// whole and filled as the stream needs them), and so exceeds the resident set.
usage_t usage()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    ::malloc_trim(0);
    const struct mallinfo2 heap = ::mallinfo2();
    return {resident_kib(), static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0,
            seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

// Logins per whole second since `since` (uptime ticks), and the busiest second.
struct per_second_t {
    std::map<int, int> logins;
    int busiest = 0;
    int busiest_second = -1;
    double share(std::size_t of) const { return of ? 100.0 * busiest / of : 0; }
};

per_second_t per_second(const std::vector<std::int64_t>& stamps, std::int64_t since)
{
    per_second_t result;
    for (const std::int64_t t : stamps)
        ++result.logins[static_cast<int>((t - since) / runtime::time::ticks_per_second)];
    for (const auto& [second, n] : result.logins)
        if (n > result.busiest) {
            result.busiest = n;
            result.busiest_second = second;
        }
    return result;
}

// The most delays that one of `seconds` seconds holds when `draws` delays are
// drawn uniformly over them, but for a chance below `chance`: the largest k
// with seconds * P(X >= k) > chance, X binomial (draws, 1 / seconds), the
// union bound of the busiest second's tail.
int busiest_by_chance(std::size_t draws, int seconds, double chance)
{
    const double n = static_cast<double>(draws);
    const double p = 1.0 / seconds;
    double tail = 0;
    for (std::size_t k = draws; k > 0; --k) {
        const double x = static_cast<double>(k);
        tail += std::exp(std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) + x * std::log(p) +
                         (n - x) * std::log1p(-p));
        if (seconds * tail > chance)
            return static_cast<int>(k);
    }
    return 0;
}

// Seeds over the generator's whole range, as the random device gives each
// agent process: small neighbouring seeds (base + i) would make minstd's first
// draws nearly proportional to the seed, and all would draw 120.
std::uint32_t station_seed()
{
    static const char* base = std::getenv("ZV_BENCH_SEED");
    static std::random_device device;
    static std::mt19937 repeatable(base ? std::strtoul(base, nullptr, 10) : 0);
    return (base ? repeatable() : device()) % 2147483646u + 1;
}

// The server's process: listens, sends its port over `control`, then on
// each byte read there: 'r' restarts (answered with 'k'), 'q' sends its
// accept errors and ends.
int serve(server_key_t& key, bool full, int control)
{
    asio::io_context io;
    server_t server(io, key, full);
    server.listen(0);
    const unsigned short port = server.endpoint().port();
    if (::write(control, &port, sizeof port) != sizeof port)
        return 1;
    asio::posix::stream_descriptor orders(io, control);
    char order = 0;
    std::function<void()> next = [&] {
        asio::async_read(orders, asio::buffer(&order, 1), [&](const boost::system::error_code& ec, std::size_t) {
            if (ec || order == 'q') {
                const std::size_t errors = server.accept_errors;
                asio::write(orders, asio::buffer(&errors, sizeof errors), asio::transfer_all());
                io.stop();
                return;
            }
            server.restart();
            asio::write(orders, asio::buffer("k", 1), asio::transfer_all());
            next();
        });
    };
    next();
    io.run();
    return 0;
}

// One order to the server's process and its answer of `size` bytes.
bool order_server(int control, char order, void* answer, std::size_t size)
{
    if (::write(control, &order, 1) != 1)
        return false;
    auto* at = static_cast<char*>(answer);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::read(control, at + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main()
{
    cf_log_level = cf_log_t::Error;
    runtime::logging::set_default_level("ERROR");
    const char* count_text = std::getenv("ZV_BENCH_STATIONS");
    const std::size_t count = count_text ? std::strtoul(count_text, nullptr, 10) : 1000;
    const char* login_text = std::getenv("ZV_BENCH_LOGIN");
    const bool full = login_text && std::string(login_text) == "full";
    if (login_text && !full && std::string(login_text) != "bare") {
        std::fprintf(stderr, "ZV_BENCH_LOGIN is bare or full, not %s\n", login_text);
        return 2;
    }

    // One descriptor per station in each process (its socket here, the
    // server's connection there), and each process's own.
    const rlim_t need = count + 64;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < need) {
        std::fprintf(stderr, "needs %llu open files (one per station and 64), the hard limit is %llu\n",
                     static_cast<unsigned long long>(need), static_cast<unsigned long long>(files.rlim_cur));
        return 2;
    }

    // Made before the fork: the stations trust its certificate.
    server_key_t key;
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return 2;
    const pid_t server_pid = ::fork();
    if (server_pid < 0)
        return 2;
    if (server_pid == 0) {
        ::close(control[0]);
        ::_exit(serve(key, full, control[1]));
    }
    ::close(control[1]);
    unsigned short port = 0;
    for (std::size_t got = 0; got < sizeof port;) {
        const ssize_t n = ::read(control[0], reinterpret_cast<char*>(&port) + got, sizeof port - got);
        if (n <= 0)
            return 2;
        got += static_cast<std::size_t>(n);
    }

    network::timers::manual_time time;
    asio::io_context io;
    const std::string target = "tcp/127.0.0.1:" + std::to_string(port);
    const usage_t base = usage();
    tally_t tally;
    std::vector<std::unique_ptr<station_t>> stations;
    for (std::size_t i = 0; i < count; ++i) {
        network::proto::connection_params_t params;
        params.certificates.insert(key.cert);
        params.machine_name = "box-" + std::to_string(i);
        params.login = "station-" + std::to_string(i);
        params.password = "pw";
        params.try_next_server = false;
        stations.push_back(std::make_unique<station_t>(io, tally, full, target, std::move(params), station_seed()));
    }
    for (auto& s : stations)
        s->connect();
    const auto logged_in = [&] { return tally.logged_in; };
    const auto all_in = [&] { return tally.logged_in == count; };
    const auto step = std::chrono::milliseconds(100);
    // The first logins need no delay unless an attempt failed.
    network::timers::run_until(io, all_in, std::chrono::seconds(120));
    const usage_t first = usage();
    const std::size_t first_logins = logged_in();

    char restarted = 0;
    if (!order_server(control[0], 'r', &restarted, 1))
        return 2;
    tally.restarts = 1;
    tally.login_due.clear();
    tally.login_done.clear();
    const std::int64_t restart_at = uptime_ticks();
    const auto all_waiting = [&] { return tally.waiting == count; };
    network::timers::run_until(io, all_waiting, std::chrono::seconds(30));
    const usage_t lost = usage();
    // Up to 400 s of test time: each step lets the reconnections that came
    // due finish their exchange before the clock moves on, 5 s of real time
    // at most; a login that takes longer is stamped late on the test clock,
    // but its due second stays what the seeds drew.
    const auto settled = [&] { return tally.settled(count); };
    const auto storm_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000 && !all_in(); ++i) {
        time.advance(step);
        // The reactor looks at the moved clock within a millisecond.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
        network::timers::run_until(io, settled, std::chrono::seconds(5));
    }
    const double storm_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_start).count();
    const usage_t after = usage();

    const per_second_t due = per_second(tally.login_due, restart_at);
    const per_second_t done = per_second(tally.login_done, restart_at);
    int in_window = 0;
    for (const auto& [second, n] : due.logins)
        if (second >= delay_min_s && second <= delay_max_s)
            in_window += n;
    const std::size_t back = tally.login_due.size();
    // Each station logs in once before the restart and once after it.
    std::size_t doubled = 0, missing = 0, seen = 0;
    for (const auto& s : stations) {
        for (const int n : s->logins) {
            missing += n == 0;
            doubled += n > 1;
        }
        seen += s->logins[0] + s->logins[1] > 0;
    }
    std::size_t accept_errors = 0;
    order_server(control[0], 'q', &accept_errors, sizeof accept_errors);
    ::waitpid(server_pid, nullptr, 0);
    int failures = 0;
    for (const auto& s : stations)
        failures += s->failures;

    std::printf("stations: %zu (one process, one io_context; the server in another; loopback TCP, test clock)\n", count);
    std::printf("login: %s\n", full ? "full (zlib, then GETCONFIG 145, 30 and 39, GETRIGHTS and GETMYSCHEDULE answered)"
                                    : "bare (no filters, nothing after the login)");
    std::printf("logged in before the restart: %zu\n", first_logins);
    std::printf("reconnections per second after the restart (test clock; by the second each one's delay ended, "
                "then by the second its login was complete):\n");
    std::set<int> seconds;
    for (const per_second_t* of : {&due, &done})
        for (const auto& entry : of->logins)
            seconds.insert(entry.first);
    const auto at = [](const per_second_t& of, int second) {
        const auto found = of.logins.find(second);
        return found == of.logins.end() ? 0 : found->second;
    };
    for (const int second : seconds)
        std::printf("  %4d s %4d %4d %s\n", second, at(due, second), at(done, second),
                    std::string(static_cast<std::size_t>(at(due, second)), '#').c_str());
    constexpr double goal_percent = 3.0;
    constexpr double chance = 1e-6;
    const int goal = static_cast<int>(static_cast<double>(back) * goal_percent / 100);
    const int by_chance = busiest_by_chance(back, delay_seconds, chance);
    const int allowed = std::max(goal, by_chance);
    const bool spread = due.busiest <= allowed;
    std::printf("busiest second: %d s with %d of %zu (%.2f%%; at most %d allowed: %s)\n", due.busiest_second,
                due.busiest, back, due.share(back), allowed, spread ? "met" : "NOT met");
    std::printf("allowed: the larger of the goal, %g%% (%d), and the most that a uniform draw of %zu delays over %d s "
                "puts in its busiest second but for a chance below %g (%d, the binomial tail times the seconds)\n",
                goal_percent, goal, back, delay_seconds, chance, by_chance);
    std::printf("busiest second by completed login: %d s with %d of %zu (%.2f%%), the storm taking %.1f s of real "
                "time\n",
                done.busiest_second, done.busiest, back, done.share(back), storm_seconds);
    std::printf("back within 120-180 s: %d of %zu (%.1f%%)\n", in_window, count, count ? 100.0 * in_window / count : 0);
    std::printf("connection failures: %d; server accept errors: %zu\n", failures, accept_errors);
    const auto per_station = [&](double usage_t::*field, const usage_t& at) { return (at.*field - base.*field) / count; };
    const auto cpu_per_station = [&](const usage_t& from, const usage_t& to) {
        return 1e6 * (to.cpu_seconds - from.cpu_seconds) / count;
    };
    std::printf("per station (stations only): after the first logins %.1f KiB resident, %.1f KiB heap in use, "
                "%.0f us CPU; after the reconnections %.1f KiB resident, %.1f KiB heap in use, %.0f us CPU\n",
                per_station(&usage_t::rss_kib, first), per_station(&usage_t::heap_kib, first),
                cpu_per_station(base, first), per_station(&usage_t::rss_kib, after),
                per_station(&usage_t::heap_kib, after), cpu_per_station(lost, after));
    std::printf("stations logged in: %zu; logins missing %zu, doubled %zu (one before and one after the "
                "restart expected of each)\n",
                seen, missing, doubled);

    stations.clear();
    io.restart();
    io.poll();
    const bool sound = first_logins == count && back == count && doubled == 0 && missing == 0 && spread;
    return sound ? 0 : 1;
}
