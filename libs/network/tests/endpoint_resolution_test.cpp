// Endpoint resolution: literals, families, modes, service names, failures.
#include "network/spec/endpoint_resolution.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <map>

#include "raised.hpp"
#include "child_process.hpp"
#include "dns_peer.hpp"
#include "log_capture.hpp"
#include "network/dns/resolver.hpp"
#include "network/errors.hpp"

using namespace network::utils;
using exceptions_namespace::spec_parse_error;

namespace {

template <class Endpoints>
std::string texts(const Endpoints& all)
{
    std::string out;
    for (const auto& ep : all) {
        if (!out.empty())
            out += " ";
        std::ostringstream text;
        text << ep;
        out += text.str();
    }
    return out;
}

struct resolution_records {
    static std::vector<std::string> options() { return {"--local=/test/", "--host-record=multi.test,10.0.0.1,fd00::1",
                "--host-record=multi.test,10.0.0.2", "--host-record=v6.test,fd00::6"}; }
};
using Resolution = dns_suite<resolution_records>;

}  // namespace

TEST(ServiceTexts, Table)
{
    const struct {
        const char* text;
        const char* protocol;
        const char* expected;
    } cases[] = {
        {"ssh", "tcp", "22"},
        {"2193", "tcp", "2193"},
        {"0x835", "tcp", "2101"},
        {"010", "udp", "8"},
        {"65535", "tcp", "65535"},
        {"70000", "tcp", "unable to decode service number \"70000\" because of number is too big"},
        {"nosuchservice", "tcp", "unable to resolve service name \"nosuchservice\" because of "},
        {"", "tcp", "unable to resolve service name \"\" because of "},
    };
    for (const auto& c : cases) {
        uint16_t port = 0;
        const std::string error = raised<spec_parse_error::shell>([&] { port = parse_service(c.text, c.protocol); });
        const std::string got = error == "<nothing raised>" ? std::to_string(port) : error;
        EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.text;
    }
}

TEST_F(Resolution, LiteralsAndModes)
{
    const int before = dns_->queries("query[");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("127.0.0.1", 2193, 0)), "127.0.0.1:2193");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("127.0.0.1", 2193, 2)), "127.0.0.1:2193");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("10.1", 1, 0)), "10.0.0.1:1");
    EXPECT_EQ(texts(resolve_all_datagram_endpoints("[::1]", 2193, 2)), "[::1]:2193");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("::1", runtime::lstr_t("0x835"), 1)), "[::1]:2101");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("[::1]", 2193, 0)), "");  // no IPv4 step for a bracketed host
    EXPECT_EQ(dns_->queries("query["), before);  // no query for literals
    // In mode 1 an IPv4 text is no literal: it goes to the IPv6 lookup.
    EXPECT_EQ(raised([] { resolve_all_stream_endpoints("127.0.0.1", 1, 1); }).rfind("unable to resolve address of host", 0),
              0u);
    EXPECT_EQ(raised([] { resolve_all_stream_endpoints("fe80::1%nosuchif", 1, 1); }),
              "unknown interface/scoped ID \"nosuchif\" in IPv6 address \"fe80::1%nosuchif\"");
}

TEST_F(Resolution, Names)
{
    EXPECT_EQ(texts(resolve_all_stream_endpoints("multi.test", 2193, 0)), "10.0.0.1:2193 10.0.0.2:2193");
    EXPECT_EQ(texts(resolve_all_stream_endpoints("multi.test", 2193, 1)), "[fd00::1]:2193");
    const auto all = resolve_all_datagram_endpoints("multi.test", runtime::lstr_t("2193"), 2);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].address().is_v4() && all[1].address().is_v4() && all[2].address().is_v6());

    // The choice is uniform over all three.
    std::map<std::string, int> counts;
    for (int i = 0; i < 600; ++i)
        ++counts[texts(std::vector{resolve_stream_endpoints("multi.test", 2193, 2)})];
    ASSERT_EQ(counts.size(), 3u);
    for (const auto& [text, count] : counts)
        EXPECT_GT(count, 120) << text;
    EXPECT_EQ(texts(std::vector{resolve_ip_endpoint("v6.test", 80, 2)}), "[fd00::6]:80");
}

TEST_F(Resolution, Failures)
{
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_all_stream_endpoints("", 2193, 2); }),
              "unable to resolve \":2193\" because of host name is empty");
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_stream_endpoints("", 2193, 2); }),
              "unable to resolve :2193 because of unable to resolve \":2193\" because of host name is empty");
    // Mode 2: the failed IPv4 step is logged with the exception itself (its
    // chain below the text) and the IPv6 answer returned.
    {
        log_capture capture("Network:DEBUG3");
        EXPECT_EQ(texts(resolve_all_stream_endpoints("v6.test", 1, 2)), "[fd00::6]:1");
        std::string lines;
        for (const auto& r : capture.records())
            if (r.subsystem == "Network")
                lines += r.text + "\n";
        EXPECT_EQ(lines.rfind("Unable to resolve 'v6.test' to IPv4 because of \n"
                              "\\ unable to resolve address of host \"v6.test\" because of \n",
                              0),
                  0u)
            << lines;
        EXPECT_NE(lines.find("\nexceptions_namespace::host_not_found_exception: unable to resolve address of host \"v6.test\" because of "),
                  std::string::npos)
            << lines;
    }
    // Mode 0: the same failure reaches the caller unchanged, wrapped by a choice.
    EXPECT_EQ(raised<exceptions_namespace::host_not_found_exception::shell>(
                  [] { resolve_all_stream_endpoints("v6.test", 1, 0); })
                  .rfind("unable to resolve address of host \"v6.test\"", 0),
              0u);
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_datagram_endpoints("v6.test", 7, 0); })
                  .rfind("unable to resolve v6.test:7 because of unable to resolve address of host", 0),
              0u);
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_stream_endpoints("[::1]", 9, 0); }),
              "unable to resolve [::1]:9 because of empty response returned");
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_stream_endpoints("x", runtime::lstr_t("70000"), 0); }),
              "unable to decode service number \"70000\" because of number is too big");
}

// In a private network without IPv6, mode 1 finds no family to ask.
CHILD_TEST(ResolutionNamespace, NoIpv6Child)
{
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(run("ip link set lo up"), 0);
    const int fd = ::open("/proc/sys/net/ipv6/conf/all/disable_ipv6", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1", 1), 1);
    ::close(fd);
    dns::set_servers("127.0.0.1:9");
    EXPECT_EQ(raised<spec_parse_error::shell>([] { resolve_stream_endpoints("host.test", 2193, 1); }),
              "unable to resolve host.test:2193 because of empty response returned");
    EXPECT_TRUE(resolve_all_stream_endpoints("host.test", 2193, 1).empty());
}

TEST(ResolutionNamespace, NoIpv6)
{
    const auto result = run_child("ResolutionNamespace.NoIpv6Child", {});
    EXPECT_EQ(result.status, 0) << result.errors;
}
