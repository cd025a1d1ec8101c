// Reconnection storm after a server restart: N stations (1,000 by default) in
// one process on one io_context, over real loopback TCP, against an in-process
// server. Each station has its own random seed and cache directory; its delay
// after a lost connection is the connector's draw, random_reconnect_timeout(120,
// 180), from its own sequence (the process-wide generator is seeded with the
// station's seed and stepped to the station's next draw, which equals one
// generator per station). Every delay waits on a network timer and the clock
// is the manual test clock, so the 180 s window passes in seconds.
//
// The exchange is a minimal line form, not the agent's protocol stack: a
// station without a cached id sends "NEWBIE", the server answers "GOTIT <id>"
// and the station stores the id in its cache directory; a station with an id
// sends "LOGIN <id>" and the server answers "OK". The handshake, TLS and the
// challenge are not exercised.
//
// Prints the histogram of reconnections per second after the restart, the
// busiest second's share (goal: at most 3%), the share back within the
// 120-180 s window, memory and CPU per station after the first logins and
// after the reconnections, and the server's registrations. Exit status 1 when
// a registration was lost or doubled or a station did not come back.
//   ZV_BENCH_STATIONS  number of stations (default 1000)
//   ZV_BENCH_SEED      base seed (station i gets base + i); default: each
//                      station's seed from the random device
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/core/server_connection.hpp"
#include "frame/log/agent_log.hpp"
#include "network/timers/manual_time.hpp"
#include "network/timers/steady.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/time_units.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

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

// The server: registrations (NEWBIE) and logins per station id, and the test
// clock's time of each login.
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
        logins.clear();
        login_times.clear();
        listen(port);
    }

    std::map<std::string, int> registrations;  // id -> NEWBIE answered
    std::map<std::string, int> logins;         // id -> LOGIN answered since the last restart
    std::vector<double> login_times;           // test-clock seconds of each LOGIN

private:
    struct connection_t {
        explicit connection_t(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        asio::streambuf in;
        std::string out;
    };

    void accept()
    {
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec)
                return;  // closed by restart
            auto c = std::make_shared<connection_t>(io_);
            c->socket = std::move(socket);
            connections_.push_back(c);
            serve(c);
            accept();
        });
    }
    void serve(const std::shared_ptr<connection_t>& c)
    {
        read_line(c->socket, c->in, [this, c](const boost::system::error_code& ec, const std::string& line) {
            if (ec)
                return;
            if (line == "NEWBIE") {
                const std::string id = "station-" + std::to_string(registrations.size() + 1);
                ++registrations[id];
                answer(c, "GOTIT " + id);
            } else if (line.rfind("LOGIN ", 0) == 0) {
                ++logins[line.substr(6)];
                login_times.push_back(uptime_seconds());
                answer(c, "OK");
            } else {
                c->socket.close();
                return;
            }
            serve(c);
        });
    }
    void answer(const std::shared_ptr<connection_t>& c, std::string line)
    {
        c->out = std::move(line) + "\n";
        asio::async_write(c->socket, asio::buffer(c->out), [c](const boost::system::error_code&, std::size_t) {});
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::vector<std::weak_ptr<connection_t>> connections_;
};

// One station: connects, registers once (the id goes to its cache
// directory), logs in, and after a lost connection waits the connector's delay.
class station_t {
public:
    station_t(asio::io_context& io, tcp::endpoint server, fs::path cache, std::uint32_t seed)
        : io_(io), server_(server), cache_(std::move(cache)), seed_(seed),
          timer_(network::timers::make_steady(io.get_executor()))
    {
        fs::create_directories(cache_);
    }

    void connect()
    {
        socket_ = std::make_unique<tcp::socket>(io_);
        socket_->async_connect(server_, [this](const boost::system::error_code& ec) {
            if (ec) {
                ++failures;
                lost();
                return;
            }
            const std::string id = cached_id();
            send(id.empty() ? "NEWBIE" : "LOGIN " + id);
        });
    }

    bool logged_in = false;
    bool waiting = false;  // a reconnection delay is running
    int failures = 0;

private:
    std::string cached_id() const
    {
        std::ifstream in(cache_ / "station_id");
        std::string id;
        std::getline(in, id);
        return id;
    }
    void send(const std::string& line)
    {
        out_ = line + "\n";
        asio::async_write(*socket_, asio::buffer(out_), [this](const boost::system::error_code& ec, std::size_t) {
            if (ec)
                lost();
        });
        receive();
    }
    void receive()
    {
        read_line(*socket_, in_, [this](const boost::system::error_code& ec, const std::string& line) {
            if (ec) {
                lost();
                return;
            }
            if (line.rfind("GOTIT ", 0) == 0) {
                std::ofstream(cache_ / "station_id") << line.substr(6) << "\n";
                send("LOGIN " + line.substr(6));
                return;
            }
            if (line == "OK")
                logged_in = true;
            receive();
        });
    }
    // As the connector after a lost connection: a fresh delay of 120-180 s.
    void lost()
    {
        if (waiting)
            return;
        logged_in = false;
        waiting = true;
        socket_->close();
        in_.consume(in_.size());
        timer_->expires_after(draw(120, 180) * runtime::time::ticks_per_second);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            waiting = false;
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

    asio::io_context& io_;
    tcp::endpoint server_;
    fs::path cache_;
    std::uint32_t seed_;
    int draws_ = 0;
    network::timers::sh_steady timer_;
    std::unique_ptr<tcp::socket> socket_;
    asio::streambuf in_;
    std::string out_;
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

std::uint32_t station_seed(std::size_t index)
{
    static const char* base = std::getenv("ZV_BENCH_SEED");
    if (base)
        return static_cast<std::uint32_t>(std::strtoul(base, nullptr, 10) + index) % 2147483646u + 1;
    static std::random_device device;
    return device() % 2147483646u + 1;
}

}  // namespace

int main()
{
    cf_log_level = cf_log_t::Error;
    const char* count_text = std::getenv("ZV_BENCH_STATIONS");
    const std::size_t count = count_text ? std::strtoul(count_text, nullptr, 10) : 1000;

    // Two descriptors per station (its socket and the server's).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * count + 64) {
        std::fprintf(stderr, "needs %zu open files, the limit is %llu\n", 2 * count + 64,
                     static_cast<unsigned long long>(files.rlim_cur));
        return 2;
    }

    network::timers::manual_time time;
    asio::io_context io;
    server_t server(io);
    server.listen(0);

    const fs::path root = fs::temp_directory_path() / ("reconnect_bench." + std::to_string(::getpid()));
    const usage_t base = usage();
    std::vector<std::unique_ptr<station_t>> stations;
    for (std::size_t i = 0; i < count; ++i)
        stations.push_back(std::make_unique<station_t>(io, server.endpoint(), root / std::to_string(i), station_seed(i)));
    for (auto& s : stations)
        s->connect();
    const auto logged_in = [&] {
        return std::count_if(stations.begin(), stations.end(), [](const auto& s) { return s->logged_in; });
    };
    const auto all_in = [&] { return static_cast<std::size_t>(logged_in()) == count; };
    const auto step = std::chrono::milliseconds(100);
    // The first logins need no delay unless a connection failed.
    for (int i = 0; i < 4000 && !all_in(); ++i) {
        network::timers::run_until(io, all_in, std::chrono::milliseconds(20));
        if (!all_in())
            time.advance(step);
    }
    const usage_t first = usage();
    const std::size_t first_logins = logged_in();
    const auto registered_once = std::count_if(server.registrations.begin(), server.registrations.end(),
                                               [](const auto& r) { return r.second == 1; });

    server.restart();
    const double restart_at = uptime_seconds();
    const auto all_waiting = [&] {
        return std::all_of(stations.begin(), stations.end(), [](const auto& s) { return s->waiting; });
    };
    network::timers::run_until(io, all_waiting, std::chrono::seconds(30));
    const usage_t lost = usage();
    const std::size_t registrations_before = server.registrations.size();
    // Up to 400 s of test time: each step lets every reconnection that came
    // due finish its exchange before the clock moves on.
    const auto settled = [&] {
        return std::none_of(stations.begin(), stations.end(), [](const auto& s) { return !s->logged_in && !s->waiting; });
    };
    for (int i = 0; i < 4000 && !all_in(); ++i) {
        time.advance(step);
        // The reactor looks at the moved clock within a millisecond.
        io.restart();
        io.run_for(std::chrono::milliseconds(2));
        network::timers::run_until(io, settled, std::chrono::seconds(2));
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
    std::size_t doubled = 0, missing = 0;
    for (const auto& [id, n] : server.registrations) {
        const auto it = server.logins.find(id);
        if (it == server.logins.end())
            ++missing;
        else if (it->second > 1)
            ++doubled;
    }
    int failures = 0;
    for (const auto& s : stations)
        failures += s->failures;

    std::printf("stations: %zu (one process, one io_context, loopback TCP, test clock)\n", count);
    std::printf("first logins: %zu, registrations answered once: %ld of %zu\n", first_logins,
                static_cast<long>(registered_once), server.registrations.size());
    std::printf("reconnections per second after the restart (test clock):\n");
    for (const auto& [second, n] : per_second)
        std::printf("  %4d s %4d %s\n", second, n, std::string(static_cast<std::size_t>(n), '#').c_str());
    const double share = back ? 100.0 * busiest / back : 0;
    std::printf("busiest second: %d s with %d of %zu (%.2f%%; goal at most 3%%: %s)\n", busiest_second, busiest,
                back, share, share <= 3.0 ? "met" : "NOT met");
    std::printf("back within 120-180 s: %d of %zu (%.1f%%)\n", in_window, count, count ? 100.0 * in_window / count : 0);
    std::printf("connection failures: %d\n", failures);
    const auto per_station = [&](const usage_t& from, const usage_t& to) {
        return std::make_pair((to.rss_kib - base.rss_kib) / count, 1e6 * (to.cpu_seconds - from.cpu_seconds) / count);
    };
    const auto [rss_first, cpu_first] = per_station(base, first);
    const auto [rss_after, cpu_after] = per_station(lost, after);
    std::printf("per station (server side included): after the first logins %.1f KiB, %.0f us CPU; "
                "after the reconnections %.1f KiB, %.0f us CPU\n",
                rss_first, cpu_first, rss_after, cpu_after);
    std::printf("server: %zu registrations before the restart, %zu after; logins after it: %zu stations, "
                "%zu doubled, %zu missing\n",
                registrations_before, server.registrations.size(), server.logins.size(), doubled, missing);

    stations.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
    const bool sound = first_logins == count && registered_once == static_cast<long>(count) &&
                       server.registrations.size() == registrations_before && back == count && doubled == 0 &&
                       missing == 0;
    return sound ? 0 : 1;
}
