#pragma once
// Local DNS peers for resolver tests: dnsmasq in the foreground on 127.0.0.1
// and a free high port, with the records given, logging its queries to a
// file; and a silent UDP server that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "network/dns/resolver.hpp"
#include "temp_dir.hpp"

// A UDP socket bound on 127.0.0.1 that is never read.
class silent_server_t {
public:
    silent_server_t()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
        socklen_t n = sizeof in;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &n);
        port_ = ntohs(in.sin_port);
    }
    ~silent_server_t() { ::close(fd_); }
    silent_server_t(const silent_server_t&) = delete;
    silent_server_t& operator=(const silent_server_t&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Datagrams received so far (drained).
    int received()
    {
        int count = 0;
        char buffer[1500];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            ++count;
        return count;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class dnsmasq_t {
public:
    // `options`: further dnsmasq options (--host-record=..., --local=/test/).
    explicit dnsmasq_t(std::vector<std::string> options)
    {
        for (int attempt = 0; attempt < 5 && !running(); ++attempt)
            start(options);
    }
    dnsmasq_t(const dnsmasq_t&) = delete;
    dnsmasq_t& operator=(const dnsmasq_t&) = delete;

    bool running() { return process_ && !process_->finished(); }
    uint16_t port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Query lines of the log for `what` ("query[A] host.test").
    int queries(const std::string& what) const
    {
        const std::string log = get_file(dir_ / "dnsmasq.log");
        int count = 0;
        for (size_t at = 0; (at = log.find(what + " from", at)) != std::string::npos; ++at)
            ++count;
        return count;
    }
    // `dig` against this server: the short answer lines.
    std::string dig(const std::string& arguments) const
    {
        const std::string out = dir_ / "dig.txt";
        run("dig @127.0.0.1 -p " + std::to_string(port_) + " +short " + arguments + " > " + out);
        return get_file(out);
    }

private:
    static uint16_t free_port()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
        socklen_t n = sizeof in;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &n);
        ::close(fd);
        return ntohs(in.sin_port);
    }

    void start(const std::vector<std::string>& options)
    {
        port_ = free_port();
        const std::string log = dir_ / "dnsmasq.log";
        std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                         "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                         "--bind-interfaces", "--port=" + std::to_string(port_), "--pid-file=",
                                         "--user=root", "--log-queries", "--log-facility=" + log};
        args.insert(args.end(), options.begin(), options.end());
        // Ready once it logs its start; gone when the port was taken.
        process_.emplace(args, child_options_t{.stop_signal = SIGTERM});
        if (!process_->wait_until([&] { return get_file(log).find("cleared cache") != std::string::npos; },
                                  std::chrono::seconds(2)))
            process_.reset();
    }

    temp_dir_t dir_;
    std::optional<child_process_t> process_;
    uint16_t port_ = 0;
};

// A suite that shares one dnsmasq with the records `Records::options()` and
// points the resolver at it (time-out 1 s, no retries) for each test.
template <class Records>
class dns_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dns_ = new dnsmasq_t(Records::options()); }
    static void TearDownTestSuite()
    {
        delete dns_;
        dns_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dns_->running());
        dns::set_servers(dns_->server());
        dns::set_timeout(1, 0);
    }
    void TearDown() override
    {
        dns::set_servers("");
        dns::set_timeout(0, 0);
    }
    static inline dnsmasq_t* dns_ = nullptr;
};
