// Addressing and name resolution next to their anchors, measured in the same
// run:
// - punycode labels per second against libidn2's idn2_to_ascii_8z;
// - access-list checks per second at 100 and 1,000 entries;
// - the interface list against a bare getifaddrs/freeifaddrs (both make the
//   same system calls; the list also builds a record per address, with its
//   name, addresses and link text copied: counters "entries", the system's
//   entries walked per call, and "records", the records built);
// - lookups per second against a local dnsmasq, against c-ares with one
//   reused channel and the same calls; both in real time, since a lookup
//   spends most of its time waiting for the answer.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <idn2.h>
#include <ifaddrs.h>
#include <poll.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "network/dns/punycode.hpp"
#include "network/dns/resolver.hpp"
#include "network/ip/acl.hpp"
#include "network/ip/interfaces.hpp"
#include "network/tests/dns_peer.hpp"

namespace {

const char* const names[] = {"bücher.example", "münchen.köln.de", "пример.испытание", "例子.测试", "mail.example"};

void BM_Punycode(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(dns::to_punycode(names[i++ % std::size(names)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Punycode);

void BM_PunycodeLibidn2(benchmark::State& state)
{
    size_t i = 0;
    for (auto _ : state) {
        char* out = nullptr;
        idn2_to_ascii_8z(names[i++ % std::size(names)], &out, IDN2_NONTRANSITIONAL);
        benchmark::DoNotOptimize(out);
        idn2_free(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PunycodeLibidn2);

void BM_AclAllows(benchmark::State& state)
{
    network::ip::acl_t acl;
    acl.enabled = true;
    acl.priority = network::ip::acl_t::deny_first;
    for (int64_t i = 0; i < state.range(0); ++i) {
        acl.add_allow(network::ip::ipv4_network_t{static_cast<uint32_t>(0x0A000000 + (i << 8)), 24});
        acl.add_deny(network::ip::ipv4_network_t{static_cast<uint32_t>(0xC0A80000 + i), 32});
    }
    uint32_t host = 0;
    for (auto _ : state) {
        // Half the peers fall in some allowed network, half in none.
        const network::ip::ipv4_network_t peer{
            host++ % 2 ? static_cast<uint32_t>(0x0A000001u + ((host % state.range(0)) << 8)) : 0x0B000001u, 32};
        benchmark::DoNotOptimize(acl.allows(peer));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AclAllows)->Arg(100)->Arg(1000);

void BM_Interfaces(benchmark::State& state)
{
    ifaddrs* list = nullptr;
    size_t entries = 0;
    if (getifaddrs(&list) == 0)
        for (const ifaddrs* i = list; i; i = i->ifa_next)
            ++entries;
    freeifaddrs(list);
    size_t records = 0;
    for (auto _ : state) {
        const auto found = network::utils::get_interfaces(0);
        records = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_Interfaces);

void BM_InterfacesBare(benchmark::State& state)
{
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        getifaddrs(&list);
        benchmark::DoNotOptimize(list);
        freeifaddrs(list);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterfacesBare);

dnsmasq_t& server()
{
    static dnsmasq_t peer({"--local=/test/", "--host-record=host.test,10.1.2.3"});
    return peer;
}

void BM_Lookup(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError("dnsmasq did not start");
        return;
    }
    dns::set_servers(server().server());
    for (auto _ : state)
        benchmark::DoNotOptimize(dns::gethostbyname("host.test"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->UseRealTime();

void BM_LookupReusedChannel(benchmark::State& state)
{
    if (!server().running()) {
        state.SkipWithError("dnsmasq did not start");
        return;
    }
    ares_channel channel;
    ares_options options{};
    options.timeout = 5;
    options.tries = 3;
    options.lookups = const_cast<char*>("fb");
    ares_init_options(&channel, &options, ARES_OPT_TIMEOUT | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE);
    ares_set_servers_ports_csv(channel, server().server().c_str());
    for (auto _ : state) {
        int status = -1;
        ares_gethostbyname(
            channel, "host.test", AF_INET,
            [](void* arg, int s, int, hostent*) { *static_cast<int*>(arg) = s; }, &status);
        while (status == -1) {
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
                if (ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i))
                    fds[n++] = {sockets[i], static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                               (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0)),
                                0};
            if (n == 0)
                break;
            poll(fds, n, 1000);
            for (nfds_t i = 0; i < n; ++i)
                ares_process_fd(channel, fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                                fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
        }
        benchmark::DoNotOptimize(status);
    }
    ares_destroy(channel);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReusedChannel)->UseRealTime();

}  // namespace
