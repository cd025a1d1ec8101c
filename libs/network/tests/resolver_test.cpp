// The resolver and its name caches against local dnsmasq servers, with dig
// as the oracle.
#include "network/dns/resolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <set>
#include <sstream>

#include "raised.hpp"
#include "dns_peer.hpp"
#include "child_process.hpp"
#include "log_capture.hpp"
#include "network/dns/name_cache.hpp"
#include "network/dns/numeric.hpp"
#include "network/errors.hpp"
#include "network/timers/manual_time.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/time_units.hpp"
#include "wait_until.hpp"

using namespace exceptions_namespace;

namespace {

const std::vector<std::string> records = {
    "--local=/test/",
    "--host-record=host.test,10.1.2.3,fd00::123",
    "--host-record=xn--bcher-kva.test,10.9.9.9",
    "--srv-host=_zrvcs._tcp.test,srv1.test,2193,0,5",
    "--srv-host=_zrvcs._tcp.test,srv2.test,2194,1,7",
    "--srv-host=_zrvcs._tcp.test,srv3.test,2195,1,7",
};

std::string text4(const in_addr& a)
{
    std::string out;
    dns::append_ip4_text(a.s_addr, out, true);
    return out;
}

std::string text6(const dns::ip6pp_t& a)
{
    std::string out;
    dns::append_ip6_text(&a.addr, out, a.scope);
    return out;
}

std::set<std::string> lines(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.insert(line);
    return out;
}

std::string reverse4(const char* address)
{
    in_addr a;
    inet_pton(AF_INET, address, &a);
    char name[256];
    return dns::getnameinfo(a, name, sizeof name);
}

std::string reverse6(const char* address, uint32_t scope = 0)
{
    in6_addr a;
    inet_pton(AF_INET6, address, &a);
    char name[256];
    return dns::getnameinfo6(&a, name, sizeof name, scope);
}

class Resolver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { main_ = new dnsmasq_t(records); }
    static void TearDownTestSuite()
    {
        delete main_;
        main_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(main_->running());
        dns::set_servers(main_->server());
        dns::set_timeout(1, 0);  // c-ares keeps 3 tries: the loop's deadline ends a silent server
        dns::disable_cache();
    }
    void TearDown() override
    {
        dns::set_servers("");
        dns::set_timeout(0, 0);
        dns::disable_cache();
    }

    static dnsmasq_t* main_;
};
dnsmasq_t* Resolver::main_ = nullptr;

}  // namespace

TEST_F(Resolver, AnswersEqualDig)
{
    std::set<std::string> v4, v6;
    const auto list4 = dns::gethostbyname("host.test");
    const auto list6 = dns::gethostbyname6("host.test");
    for (const auto& a : *list4)
        v4.insert(text4(a));
    for (const auto& a : *list6)
        v6.insert(text6(a));
    EXPECT_EQ(v4, lines(main_->dig("host.test A")));
    std::set<std::string> dug6;
    for (const auto& line : lines(main_->dig("host.test AAAA")))
        dug6.insert("[" + line + "]");
    EXPECT_EQ(v6, dug6);

    std::string ptr = main_->dig("-x 10.1.2.3");
    ptr = ptr.substr(0, ptr.find(".\n"));
    EXPECT_EQ(reverse4("10.1.2.3"), ptr);
    EXPECT_EQ(reverse6("fd00::123"), "[" + ptr + "]");

    std::vector<std::string> srv;
    dns::getsrvrecord("_zrvcs._tcp.test", srv);
    std::set<std::string> dug_srv;
    for (const auto& line : lines(main_->dig("SRV _zrvcs._tcp.test"))) {
        std::istringstream words(line);
        std::string priority, weight, port, target;
        words >> priority >> weight >> port >> target;
        dug_srv.insert(target.substr(0, target.size() - 1) + ":" + port);
    }
    EXPECT_EQ(std::set<std::string>(srv.begin(), srv.end()), dug_srv);
    EXPECT_EQ(srv.size(), 3u);

    // International names are asked in their "xn--" form.
    EXPECT_EQ(text4(dns::resolve_ip4("bücher.test")), "10.9.9.9");
    EXPECT_EQ(main_->queries("query[A] xn--bcher-kva.test"), 1);
    in6_addr a6;
    uint32_t scope = 7;
    dns::resolve_ip6(a6, "host.test", &scope);
    EXPECT_EQ(scope, 0u);
    EXPECT_EQ(text6(dns::ip6pp_t(a6)), "[fd00::123]");
}

// SRV answers come in uniformly random order, whatever their priorities.
TEST_F(Resolver, SrvOrderIsShuffled)
{
    std::set<std::string> firsts;
    for (int i = 0; i < 40 && firsts.size() < 3; ++i) {
        std::vector<std::string> srv;
        dns::getsrvrecord("_zrvcs._tcp.test", srv);
        firsts.insert(srv.front());
    }
    EXPECT_EQ(firsts.size(), 3u);
}

// The error texts name an address as the printers do: IPv4-mapped and
// IPv4-compatible addresses with their dotted tail.
TEST_F(Resolver, ReverseFailuresNameTheAddress)
{
    for (const char* address : {"::ffff:192.0.2.1", "::192.0.2.1"}) {
        const std::string error = raised<host_not_found_exception::shell>([&] { reverse6(address); });
        EXPECT_EQ(error.rfind("unable to resolve name of host \"[" + std::string(address) + "]\" because of ", 0), 0u)
            << error;
    }
}

TEST_F(Resolver, LocalAnswersSendNoQuery)
{
    silent_server_t silent;
    dns::set_servers(silent.server());
    uint64_t calls_before, ms, calls_after;
    dns::stat::get(calls_before, ms);
    {
        log_capture capture("DNS:DEBUG3");
        EXPECT_EQ(text4(dns::resolve_ip4("localhost")), "127.0.0.1");
        EXPECT_EQ(text4(dns::resolve_ip4("LOCALHOST")), "127.0.0.1");
        in6_addr a;
        dns::resolve_ip6(a, "[localhost]", nullptr);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a));
        EXPECT_EQ(reverse4("127.0.0.1"), "localhost");
        EXPECT_EQ(reverse6("::1"), "[localhost]");
        EXPECT_TRUE(capture.texts().empty());  // no timing line
    }
    dns::stat::get(calls_after, ms);
    EXPECT_EQ(calls_after, calls_before);  // and no count

    EXPECT_EQ(text4(dns::resolve_ip4("10.0.0.1")), "10.0.0.1");
    const uint32_t lo = if_nametoindex("lo");
    const auto scoped = dns::gethostbyname6("[fe80::1%lo]");
    ASSERT_EQ(scoped->size(), 1u);
    EXPECT_EQ(scoped->front().scope, lo);
    EXPECT_EQ(reverse4("0.0.0.0"), "0");
    dns::stat::get(calls_after, ms);
    EXPECT_EQ(calls_after, calls_before + 3);  // numeric texts are timed and counted

    EXPECT_EQ(raised<host_not_found_exception::shell>([] { dns::gethostbyname("invalid"); }),
              "unable to resolve address of host \"invalid\" because of Invalid IPv4 address");
    EXPECT_EQ(raised<host_not_found_exception::shell>([] { dns::gethostbyname6("[invalid]"); }),
              "unable to resolve address of host \"[invalid]\" because of Invalid IPv6 address");
    EXPECT_EQ(raised<invalid_scopedid_exception::shell>([] { dns::gethostbyname6("fe80::1%nosuchif"); }),
              "unknown interface/scoped ID \"nosuchif\" in IPv6 address \"fe80::1%nosuchif\"");
    EXPECT_EQ(raised<dns_exception::shell>([] { dns::gethostbyname(("b\xc3\xbc" + std::string(300, 'x')).c_str()); }),
              "Unable convert to punycode, because domain name too long");
    EXPECT_EQ(silent.received(), 0);
}

TEST_F(Resolver, ServerWalk)
{
    dnsmasq_t empty({"--local=/test/"});      // answers "not found" for .test
    dnsmasq_t refusing({"--host-record=x.y,10.0.0.9"});  // refuses .test
    ASSERT_TRUE(empty.running() && refusing.running());
    const std::string not_found = "unable to resolve address of host \"nothere.test\" because of Domain name not found";
    for (const std::string& servers : {empty.server() + "," + refusing.server(), refusing.server() + "," + empty.server()}) {
        dns::set_servers(servers);
        EXPECT_EQ(raised<host_not_found_exception::shell>([] { dns::gethostbyname("nothere.test"); }), not_found)
            << servers;
    }
    // A not-found answer, then the answer of the next server.
    dns::set_servers(empty.server() + "," + main_->server());
    EXPECT_EQ(text4(dns::resolve_ip4("host.test")), "10.1.2.3");
    EXPECT_EQ(empty.queries("query[A] host.test"), 1);
}

namespace {

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread `tid` of this process waits in poll (c-ares's loop), as
// /proc/self/task/<tid>/stat and syscall say.
bool waits_in_poll(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string stat = get_file(task + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    const long call = std::atol(get_file(task + "/syscall").c_str());
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

// A query that reached the test socket `fd`: its bytes and sender.
struct query_t {
    std::string bytes;
    sockaddr_in from{};
};

// The next query on `fd`, waiting up to 10 s; empty bytes when none came.
query_t next_query(int fd, int stop = -1)
{
    query_t q;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, stop < 0 ? 1 : 2, 10000) <= 0 || !(fds[0].revents & POLLIN))
        return q;
    char buffer[1500];
    socklen_t length = sizeof q.from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&q.from), &length);
    if (n > 0)
        q.bytes.assign(buffer, size_t(n));
    return q;
}

void send_to(int fd, const std::string& bytes, const sockaddr_in& to)
{
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Stands by silent servers while the thread `lookup` waits for them: each
// query that reaches one, once that thread polls (its deadline taken), moves
// the test clock by `step` and wakes the resolver with a datagram that
// answers nothing (another id), so that it reads the clock again instead of
// sleeping out c-ares's try on the real one.
class clock_mover_t {
public:
    clock_mover_t(network::timers::manual_time& time, const std::vector<int>& fds, std::chrono::nanoseconds step,
                  pid_t lookup)
    {
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this, &time, fds, step, lookup] {
            std::vector<pollfd> polled;
            for (int fd : fds)
                polled.push_back({fd, POLLIN, 0});
            polled.push_back({stop_[0], POLLIN, 0});
            while (::poll(polled.data(), polled.size(), 10000) > 0 && !polled.back().revents) {
                for (const auto& p : polled) {
                    if (!(p.revents & POLLIN))
                        continue;
                    query_t q = next_query(p.fd);
                    if (q.bytes.size() < 12 || !wait_until([&] { return waits_in_poll(lookup); }))
                        continue;
                    time.clock().advance_ns(step.count());
                    q.bytes[0] = char(~q.bytes[0]);
                    send_to(p.fd, q.bytes.substr(0, 12), q.from);
                }
            }
        });
    }
    ~clock_mover_t()
    {
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    clock_mover_t(const clock_mover_t&) = delete;
    clock_mover_t& operator=(const clock_mover_t&) = delete;

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

// Each server is asked in turn until the loop's deadline (1 s on the test
// clock): a silent first server costs it, then the next one answers; after
// two silent ones the lookup is cancelled.
TEST_F(Resolver, SilentServers)
{
    silent_server_t silent, quiet;
    network::timers::manual_time time;
    const clock_mover_t mover(time, {silent.fd(), quiet.fd()}, std::chrono::seconds(1), this_thread());
    auto start = runtime::uptime_ns();
    dns::set_servers(silent.server() + "," + main_->server());
    EXPECT_EQ(text4(dns::resolve_ip4("host.test")), "10.1.2.3");
    EXPECT_EQ(runtime::uptime_ns() - start, 1000000000);

    start = runtime::uptime_ns();
    dns::set_servers(silent.server() + "," + quiet.server());
    EXPECT_EQ(raised<host_not_found_exception::shell>([] { dns::gethostbyname("host.test"); }),
              "unable to resolve address of host \"host.test\" because of DNS query cancelled");
    EXPECT_EQ(runtime::uptime_ns() - start, 2000000000) << "one deadline a server";
}

namespace {
int signalled[2] = {-1, -1};
void on_child(int)
{
    const int saved = errno;
    (void)::write(signalled[1], "x", 1);
    errno = saved;
}
}  // namespace

// A signal during the poll (a child ending) does not fail the lookup: the
// first server holds the query until a child has ended while the lookup
// polls, then passes dnsmasq's answer on.
TEST_F(Resolver, SignalDuringLookup)
{
    ASSERT_EQ(::pipe2(signalled, O_CLOEXEC | O_NONBLOCK), 0);
    struct sigaction action {}, old {};
    action.sa_handler = on_child;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
    sigaction(SIGCHLD, &action, &old);
    network::timers::manual_time time;  // the loop's deadline waits for the relay
    silent_server_t held;
    dns::set_servers(held.server());
    const pid_t lookup = this_thread();
    bool in_poll = false, handled = false;
    std::thread relay([&] {
        // The signal goes to the lookup's thread.
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child, nullptr);
        const query_t q = next_query(held.fd());
        in_poll = wait_until([&] { return waits_in_poll(lookup); });
        child_process_t ending({"/bin/true"});
        ending.wait();
        pollfd p{signalled[0], POLLIN, 0};
        handled = ::poll(&p, 1, 10000) == 1;
        silent_server_t upstream;
        sockaddr_in dnsmasq{};
        dnsmasq.sin_family = AF_INET;
        dnsmasq.sin_port = htons(main_->port());
        dnsmasq.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        send_to(upstream.fd(), q.bytes, dnsmasq);
        send_to(held.fd(), next_query(upstream.fd()).bytes, q.from);
    });
    EXPECT_EQ(text4(dns::resolve_ip4("host.test")), "10.1.2.3");
    relay.join();
    EXPECT_TRUE(in_poll);
    EXPECT_TRUE(handled);
    sigaction(SIGCHLD, &old, nullptr);
    ::close(signalled[0]);
    ::close(signalled[1]);
}

TEST_F(Resolver, AddressLists)
{
    std::list<std::string> out;
    std::string error = "stale";
    dns::resolve_address_list("host.test:2193", out, &error);
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()),
              (std::set<std::string>{"10.1.2.3:2193", "[fd00::123]:2193"}));
    EXPECT_EQ(error, "");
    out.clear();
    dns::resolve_address_list("[::1]:80", out);
    dns::resolve_address_list("10.0.0.1", out);
    EXPECT_EQ(out, (std::list<std::string>{"[::1]:80", "10.0.0.1"}));
    sockaddr un{};
    un.sa_family = AF_UNIX;
    char name[64];
    EXPECT_EQ(raised<dns_exception::shell>([&] { dns::getnameinfo_sockaddr(&un, name, sizeof name); }),
              "unable to resolve address to host name because of unknown address family #1");
}

TEST_F(Resolver, Caches)
{
    uint64_t hits, misses, entries;
    dns::enable_cache(10, 0);
    const int before = main_->queries("query[A] host.test");
    dns::gethostbyname("host.test");
    dns::gethostbyname("host.test");
    EXPECT_EQ(main_->queries("query[A] host.test"), before + 1);
    dns::cache_stat(hits, misses, entries);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(misses, 1u);
    EXPECT_EQ(entries, 1u);

    // Failures stay out with an error lifetime of 0...
    const std::string failure = "unable to resolve address of host \"nothere.test\" because of Domain name not found";
    const int failed_before = main_->queries("query[A] nothere.test");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(raised([] { dns::gethostbyname("nothere.test"); }), failure);
    EXPECT_EQ(main_->queries("query[A] nothere.test"), failed_before + 2);
    // ...and are raised again from the cache with one.
    dns::enable_cache(10, 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(raised<host_not_found_exception::shell>([] { dns::gethostbyname("nothere.test"); }), failure);
    EXPECT_EQ(main_->queries("query[A] nothere.test"), failed_before + 3);

    // Reverse answers are cached by address.
    const int reverse_before = main_->queries("query[PTR] 3.2.1.10.in-addr.arpa");
    EXPECT_EQ(reverse4("10.1.2.3"), "host.test");
    EXPECT_EQ(reverse4("10.1.2.3"), "host.test");
    EXPECT_EQ(main_->queries("query[PTR] 3.2.1.10.in-addr.arpa"), reverse_before + 1);
}

TEST_F(Resolver, CacheExpiryAndStatistics)
{
    timespec now_real, now_up;
    clock_gettime(CLOCK_REALTIME, &now_real);
    clock_gettime(CLOCK_MONOTONIC, &now_up);
    runtime::manual_clock_t clock(now_real.tv_sec * 1000000000ll + now_real.tv_nsec,
                                  now_up.tv_sec * 1000000000ll + now_up.tv_nsec);
    const auto* previous = runtime::set_clock_source(&clock);
    dns::enable_cache(10, 0);
    const int before = main_->queries("query[A] host.test");
    dns::gethostbyname("host.test");
    clock.advance_ns(11ll * 60 * 1000000000);
    dns::gethostbyname("host.test");  // expired, still found until collected
    EXPECT_EQ(main_->queries("query[A] host.test"), before + 1);
    dns::cache_gc();
    dns::gethostbyname("host.test");
    EXPECT_EQ(main_->queries("query[A] host.test"), before + 2);
    runtime::set_clock_source(previous);

    dns::gethostbyname6("host.test");
    dns::gethostbyname6("localhost");
    {
        log_capture capture("DNS:INFO");
        dns::print_cache_stat();
        const std::vector<std::string> expected = {
            "Now there is 1 item (1 hits, 2 missed) in cache \"name -> ip4\"",
            "Now there are 2 items (0 hits, 2 missed) in cache \"name -> ip6\"",
            "Now there are 0 items (0 hits, 0 missed) in cache \"ip4 -> name\"",
            "Now there are 0 items (0 hits, 0 missed) in cache \"ip6 -> name\"",
        };
        EXPECT_EQ(capture.texts(), expected);
    }
    dns::disable_cache();
    {
        log_capture capture("DNS:INFO");
        dns::print_cache_stat();
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"Cache was not enabled"});
    }
    uint64_t hits = 9, misses = 9, entries = 9;
    dns::cache_stat(hits, misses, entries);
    EXPECT_EQ(hits + misses + entries, 0u);
}

// Lookups on several threads, each with its own channel, share the caches.
TEST_F(Resolver, ThreadsShareTheCaches)
{
    dns::enable_cache(10, 0);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                good += text4(dns::resolve_ip4("host.test")) == "10.1.2.3";
                good += reverse4("10.1.2.3") == "host.test";
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 4 * 20 * 2);
    uint64_t hits, misses, entries;
    dns::cache_stat(hits, misses, entries);
    EXPECT_EQ(hits + misses, 4u * 20 * 2);
    EXPECT_EQ(entries, 2u);
}

TEST(NameCaches, Entries)
{
    dns::cache_ip6_name_t cache("ip6 -> name", 10, 0);
    in6_addr a;
    inet_pton(AF_INET6, "fe80::1", &a);
    const auto name = std::make_shared<std::string>("n");
    const auto ok = std::make_shared<dns::result_t>();
    cache.add(dns::ip6pp_t(a, 1), name, ok, false);
    cache.add(dns::ip6pp_t(a, 2), name, ok, false);
    EXPECT_EQ(cache.size(), 2u);  // scopes are part of the key
    // A present key keeps its entry.
    cache.add(dns::ip6pp_t(a, 1), std::make_shared<std::string>("other"), ok, true);
    EXPECT_EQ(*cache.find(dns::ip6pp_t(a, 1))->value, "n");
    // A failure with error lifetime 0 is not added; forever never expires.
    cache.add(dns::ip6pp_t(a, 3), name, std::make_shared<dns::result_t>("bad"), false);
    EXPECT_FALSE(cache.find(dns::ip6pp_t(a, 3)));
    dns::cache_ip4_name_t forever("ip4 -> name", 1, 1);
    in_addr b{};
    forever.add(b, name, ok, true);
    forever.gc(runtime::timestamp_t(INT64_MAX - 1));
    EXPECT_EQ(forever.size(), 1u);
    cache.gc(runtime::timestamp_t(INT64_MAX - 1));
    EXPECT_EQ(cache.size(), 0u);
}

// The scheduled collection removes expired entries without any lookup.
TEST(NameCaches, ScheduledCollection)
{
    network::timers::manual_time time;
    boost::asio::io_context io;
    dns::enable_cache(1, 1);
    const auto cache = dns::get_cache();
    in_addr a{};
    cache->ip4_name.add(a, std::make_shared<std::string>("n"), std::make_shared<dns::result_t>(), false);
    auto timer = dns::schedule_cache_gc(io.get_executor(), 60 * runtime::time::ticks_per_second);
    time.advance(30 * runtime::time::ticks_per_second);
    network::timers::run_until(io, [] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(cache->ip4_name.size(), 1u);
    time.advance(91 * runtime::time::ticks_per_second);
    EXPECT_TRUE(network::timers::run_until(io, [&] { return cache->ip4_name.size() == 0; }));
    timer->stop();
    dns::disable_cache();
}

TEST(ResolverSettings, LogLines)
{
    log_capture capture("DNS:DEBUG");
    dns::set_timeout(0, 0);
    dns::set_timeout(1, 2);
    EXPECT_EQ(dns::timeout(), 1u);
    EXPECT_EQ(dns::retries(), 2u);
    dns::set_timeout(5, 3);
    dns::set_servers("127.0.0.1:53");
    EXPECT_EQ(dns::servers(), "127.0.0.1:53");
    dns::set_servers("");
    const char* domains[] = {"a.test", "b.test"};
    dns::set_domains(domains, 2);
    dns::set_domains(nullptr, 0);
    dns::stat::print();
    const std::vector<std::string> texts = capture.texts();
    const std::vector<std::string> expected = {
        "Resolver timeout set to it's default value (5 seconds)",
        "Resolver retry count set to it's default value 3",
        "Resolver timeout set to 1 second",
        "Resolver retry count set to 2",
        "Resolver timeout set to it's default value (5 seconds)",
        "Resolver retry count set to it's default value 3",
        "Resolver DNS server list set to \"127.0.0.1:53\"",
        "Resolver DNS server list cleared",
        "Resolver DNS domains list set to \"a.test,b.test\"",
        "Resolver DNS domains list cleared",
    };
    ASSERT_EQ(texts.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), expected);
    EXPECT_EQ(texts.back().rfind("Total ", 0), 0u);
    dns::doh::set_url(runtime::lstr_t("https://doh.example/dns-query"));
    EXPECT_EQ(dns::doh::get_url(), "https://doh.example/dns-query");
    dns::doh::set_url(runtime::lstr_t());
}

namespace {
// Runs a lookup, a reverse lookup and a cached repeat; the DNS log at ERROR.
std::vector<std::string> debug_lines()
{
    dnsmasq_t peer(records);
    dns::set_servers(peer.server());
    dns::set_timeout(1, 0);
    dns::enable_cache(10, 0);
    log_capture capture("DNS:ERROR");
    dns::gethostbyname("host.test");
    dns::gethostbyname("host.test");
    reverse6("fd00::123");
    dns::disable_cache();
    dns::set_servers("");
    dns::set_timeout(0, 0);
    return capture.texts();
}

bool has_line(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}
}  // namespace

CHILD_TEST(ResolverDebug, SwitchedOnChild)
{
    const auto lines = debug_lines();
    for (const char* part : {": init c-ares timeout=1s, tries=3 -> rc=0", ": try DNS server '127.0.0.1:", ": loop #",
                             " c-ares done", ": gethostbyname V4 c-ares 'host.test'",
                             ": gethostbyname V4 c-ares CB status=0 (Successful completion)",
                             ": getnameinfo c-ares V6 ([fd00::123])", ": getnameinfo c-ares CB status=0", ": die c-ares",
                             "{name -> ip4} entry \"host.test\" not found",
                             "{name -> ip4} entry \"host.test\" added as \"<10.1.2.3>\"",
                             "{name -> ip4} entry \"host.test\" found as \"<10.1.2.3>\"",
                             "{ip6 -> name} entry \"[fd00::123]\" added as \"[host.test]\""})
        EXPECT_TRUE(has_line(lines, part)) << part;
}

TEST(ResolverDebug, LinesOnlyWithTheSwitch)
{
    const std::string no_file = "ZRVCSD_ENVVAR_FILE=/nonexistent/envvars.conf";
    const auto on = run_child("ResolverDebug.SwitchedOnChild",
                              {no_file, "ZRVCSD_DEBUG_DNS=1", "ZRVCSD_DEBUG_DNS_CACHE=1"});
    EXPECT_EQ(on.status, 0) << on.errors;
    EXPECT_TRUE(debug_lines().empty());
}
