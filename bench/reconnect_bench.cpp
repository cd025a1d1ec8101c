// Reconnection storm after a server restart: N stations (1,000 by default) in
// one process on one io_context, each the agent's client over the whole
// connection stack and real loopback TCP, against an in-process server that
// speaks the handshake and login. Each station has its own login and random
// seed; its delay after the lost connection is the connector's draw,
// random_reconnect_timeout(120, 180), from its own sequence (the process-wide
// generator is seeded with the station's seed and stepped to the station's
// next draw, which equals one generator per station). Every delay waits on a
// network timer and the clock is the manual test clock, so the 180 s window
// passes in seconds.
//
// Prints the histogram of logins per second after the restart, the busiest
// second's share (goal: at most 3%), the share back within the 120-180 s
// window, memory and CPU per station after the first logins and after the
// reconnections (this process, so the server's share included), and the
// server's logins per station. Exit status 1 when a login was missing or
// doubled or a station did not come back.
//
// Descriptors: one per station and one per server connection, and a few of
// the process's own (2 N + 64 in all). The soft limit is raised to the hard
// one, and the hard one too when it is short and the process may (root);
// otherwise the program says what it needs and exits 2.
//   ZV_BENCH_STATIONS  number of stations (default 1000)
//   ZV_BENCH_SEED      seed of the stations' seeds, for a repeatable run;
//                      default: each station's seed from the random device
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/core/server_connection.hpp"
#include "network/layers/transformation_layer.hpp"
#include "proto/a2s/client.hpp"
#include "server_key.hpp"
#include "frame/log/agent_log.hpp"
#include "network/timers/manual_time.hpp"
#include "network/timers/steady.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/time_units.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

double uptime_seconds() { return static_cast<double>(runtime::uptime_ns()) / 1e9; }

// One line from `socket` into `buffer`, then `done(error, line)`.
template <class Done>
void read_line(tcp::socket& socket, asio::streambuf& buffer, Done done)
{
    asio::async_read_until(socket, buffer, '\n', [&buffer, done](const boost::system::error_code& ec, std::size_t) {
        std::string line;
        if (!ec) {
            std::istream in(&buffer);
            std::getline(in, line);
        }
        done(ec, line);
    });
}

// The server: the handshake and login of the text protocol at 3.62 without
// filters (PROTOCOL, SIGNATURE over the station's SIGNMESSAGE with the
// server's GOST key, CHALLENGE on START, AUTHORIZE OK on LOGIN; the LOGIN
// answer is not checked), then it reads and drops whatever the station sends.
// Counts the logins per station and their test-clock times.
class server_t {
public:
    explicit server_t(asio::io_context& io) : io_(io), acceptor_(io) {}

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
    std::shared_ptr<runtime::security::gost_certificate_t> certificate() const { return key_.cert; }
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
        ++restarts;
        login_times.clear();
        listen(port);
    }

    std::map<std::string, std::vector<int>> logins;  // station -> restarts seen at each of its logins
    std::vector<double> login_times;                 // test-clock seconds of each login since the last restart
    int restarts = 0;
    std::size_t accept_errors = 0;

private:
    struct connection_t {
        explicit connection_t(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        asio::streambuf in;
        std::vector<std::string> received;  // commands without sequence numbers
        unsigned sent = 0;
        bool logged_in = false;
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
            send(c, "PROTOCOL 3 62 AGENT");
            serve(c);
            accept();
        });
    }
    void serve(const std::shared_ptr<connection_t>& c)
    {
        if (c->logged_in) {
            asio::async_read(c->socket, c->in, asio::transfer_at_least(1),
                             [this, c](const boost::system::error_code& ec, std::size_t) {
                                 c->in.consume(c->in.size());
                                 if (!ec)
                                     serve(c);
                             });
            return;
        }
        read_line(c->socket, c->in, [this, c](const boost::system::error_code& ec, std::string line) {
            if (ec)
                return;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            line.erase(0, line.find(' ') + 1);
            c->received.push_back(line);
            const std::string name = line.substr(0, line.find(' '));
            if (name == "SIGNMESSAGE") {
                send(c, key_.signature_line(c->received));
            } else if (name == "START") {
                send(c, "CHALLENGE c");
            } else if (name == "LOGIN") {
                std::istringstream words(line);
                std::string word, system_id, login;
                words >> word >> system_id >> login;
                logins[login].push_back(restarts);
                login_times.push_back(uptime_seconds());
                c->logged_in = true;
                send(c, "AUTHORIZE OK 0 0");
            }
            serve(c);
        });
    }
    void send(const std::shared_ptr<connection_t>& c, const std::string& line)
    {
        auto bytes = std::make_shared<std::string>(std::to_string(c->sent++) + " " + line + "\r\n");
        asio::async_write(c->socket, asio::buffer(*bytes),
                          [c, bytes](const boost::system::error_code&, std::size_t) {});
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    server_key_t key_;
    std::vector<std::weak_ptr<connection_t>> connections_;
};

// How many stations are logged in and how many wait out a delay, kept by
// the stations, so that the run's conditions cost nothing per handler.
struct tally_t {
    std::size_t logged_in = 0;
    std::size_t waiting = 0;
};

// One station: the agent's client over the whole connection stack
// (transformation, discovery and transport layers) with its own login; after
// a lost connection or a failed attempt it waits the connector's delay.
class station_t {
public:
    station_t(asio::io_context& io, tally_t& tally, const std::string& target,
              network::proto::connection_params_t params, std::uint32_t seed)
        : tally_(tally), target_(target), params_(std::move(params)), seed_(seed),
          timer_(network::timers::make_steady(io.get_executor()))
    {
        network::layer_settings_t settings(0);
        layer_ = network::transformation_layer::create(io.get_executor(), settings);
        client_ = network::proto::a2s::client::create(layer_);
        client_->on_connected.connect([this](network::proto::a2s::connection_errors code, const char*) {
            if (code == network::proto::a2s::connection_errors::none)
                set_logged_in(true);
            else {
                ++failures;
                lost();
            }
        });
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

private:
    void set_logged_in(bool value)
    {
        if (logged_in != value)
            value ? ++tally_.logged_in : --tally_.logged_in;
        logged_in = value;
    }
    void set_waiting(bool value)
    {
        if (waiting != value)
            value ? ++tally_.waiting : --tally_.waiting;
        waiting = value;
    }
    // As the connector after a lost connection: a fresh delay of 120-180 s.
    void lost()
    {
        if (waiting)
            return;
        set_logged_in(false);
        set_waiting(true);
        timer_->expires_after(draw(120, 180) * runtime::time::ticks_per_second);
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
    double cpu_seconds;
};

usage_t usage()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {resident * (::sysconf(_SC_PAGESIZE) / 1024.0), seconds(ru.ru_utime) + seconds(ru.ru_stime)};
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

}  // namespace

int main()
{
    cf_log_level = cf_log_t::Error;
    runtime::logging::set_default_level("ERROR");
    const char* count_text = std::getenv("ZV_BENCH_STATIONS");
    const std::size_t count = count_text ? std::strtoul(count_text, nullptr, 10) : 1000;

    // Two descriptors per station (its socket and the server's), and the
    // process's own.
    const rlim_t need = 2 * count + 64;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < need) {
        const rlimit raised{need, need};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < need) {
        std::fprintf(stderr,
                     "needs %llu open files (2 per station and 64), the limit is %llu: raise the hard limit "
                     "(ulimit -Hn) or run as root\n",
                     static_cast<unsigned long long>(need), static_cast<unsigned long long>(files.rlim_cur));
        return 2;
    }

    network::timers::manual_time time;
    asio::io_context io;
    server_t server(io);
    server.listen(0);

    const std::string target = "tcp/127.0.0.1:" + std::to_string(server.endpoint().port());
    const usage_t base = usage();
    tally_t tally;
    std::vector<std::unique_ptr<station_t>> stations;
    for (std::size_t i = 0; i < count; ++i) {
        network::proto::connection_params_t params;
        params.certificates.insert(server.certificate());
        params.machine_name = "box-" + std::to_string(i);
        params.login = "station-" + std::to_string(i);
        params.password = "pw";
        params.try_next_server = false;
        stations.push_back(std::make_unique<station_t>(io, tally, target, std::move(params), station_seed()));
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

    server.restart();
    const double restart_at = uptime_seconds();
    const auto all_waiting = [&] { return tally.waiting == count; };
    network::timers::run_until(io, all_waiting, std::chrono::seconds(30));
    const usage_t lost = usage();
    // Up to 400 s of test time: each step lets the reconnections that came
    // due finish their exchange before the clock moves on, but a station
    // whose connect waits on the kernel (a retried SYN, real seconds) does
    // not hold the clock: it finishes in a later step.
    const auto settled = [&] { return tally.logged_in + tally.waiting == count; };
    for (int i = 0; i < 4000 && !all_in(); ++i) {
        time.advance(step);
        // The reactor looks at the moved clock within a millisecond.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
        network::timers::run_until(io, settled, std::chrono::milliseconds(200));
    }
    const usage_t after = usage();

    std::map<int, int> per_second;
    int in_window = 0;
    for (double t : server.login_times) {
        const double since = t - restart_at;
        ++per_second[static_cast<int>(since)];
        if (since >= 120 && since < 181)
            ++in_window;
    }
    const std::size_t back = server.login_times.size();
    int busiest = 0, busiest_second = -1;
    for (const auto& [second, n] : per_second)
        if (n > busiest) {
            busiest = n;
            busiest_second = second;
        }
    // Each station logs in once before the restart and once after it.
    std::size_t doubled = 0, missing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = server.logins.find("station-" + std::to_string(i));
        const std::vector<int> seen = it == server.logins.end() ? std::vector<int>() : it->second;
        for (int restart : {0, 1}) {
            const auto n = std::count(seen.begin(), seen.end(), restart);
            missing += n == 0;
            doubled += n > 1;
        }
    }
    int failures = 0;
    for (const auto& s : stations)
        failures += s->failures;

    std::printf("stations: %zu (one process, one io_context, loopback TCP, test clock)\n", count);
    std::printf("logged in before the restart: %zu\n", first_logins);
    std::printf("reconnections per second after the restart (test clock):\n");
    for (const auto& [second, n] : per_second)
        std::printf("  %4d s %4d %s\n", second, n, std::string(static_cast<std::size_t>(n), '#').c_str());
    const double share = back ? 100.0 * busiest / back : 0;
    std::printf("busiest second: %d s with %d of %zu (%.2f%%; goal at most 3%%: %s)\n", busiest_second, busiest,
                back, share, share <= 3.0 ? "met" : "NOT met");
    std::printf("back within 120-180 s: %d of %zu (%.1f%%)\n", in_window, count, count ? 100.0 * in_window / count : 0);
    std::printf("connection failures: %d; server accept errors: %zu\n", failures, server.accept_errors);
    const auto per_station = [&](const usage_t& from, const usage_t& to) {
        return std::make_pair((to.rss_kib - base.rss_kib) / count, 1e6 * (to.cpu_seconds - from.cpu_seconds) / count);
    };
    const auto [rss_first, cpu_first] = per_station(base, first);
    const auto [rss_after, cpu_after] = per_station(lost, after);
    std::printf("per station (server side included): after the first logins %.1f KiB, %.0f us CPU; "
                "after the reconnections %.1f KiB, %.0f us CPU\n",
                rss_first, cpu_first, rss_after, cpu_after);
    std::printf("server: %zu stations seen; logins missing %zu, doubled %zu (one before and one after the "
                "restart expected of each)\n",
                server.logins.size(), missing, doubled);

    stations.clear();
    io.restart();
    io.poll();
    const bool sound = first_logins == count && back == count && doubled == 0 && missing == 0;
    return sound ? 0 : 1;
}
