// The periodic senders of the agent's client on the test clock: file
// systems, public addresses and the environment with its FLATENVRC answers,
// and the packed form of the environment categories.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "a2s_stack.hpp"
#include "log_capture.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/a2s/periodic_senders.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/system/sysinfo.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/time_units.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace a2s = network::proto::a2s;
namespace env = network::proto::a2s::env;
using namespace std::chrono_literals;

namespace {

constexpr const char* empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

// The client logged in on the test clock.
struct periodic_stack_t {
    network::timers::manual_time time;
    a2s_test::stack_t s;

    explicit periodic_stack_t(const std::string& protocol = "3 62 AGENT", bool login = true)
    {
        if (login)
            s.log_in(protocol, {}, false);
    }
    // Moves the test clock in steps and runs the handlers after each.
    void advance(std::chrono::seconds total, std::chrono::seconds step = 1s)
    {
        for (auto passed = 0s; passed < total; passed += step) {
            time.advance(step);
            network::timers::run_due(s.lower->io);
        }
        s.run();
    }
    // The commands sent after each login whose text begins with `word`.
    std::vector<std::string> sent(const std::string& word) const
    {
        std::vector<std::string> out;
        auto all = s.sent();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(s.ready_end));
        all.insert(all.begin(), earlier.begin(), earlier.end());
        for (const auto& line : all)
            if (line.rfind(word + " ", 0) == 0 || line.rfind(word + "\r", 0) == 0)
                out.push_back(line);
        return out;
    }
    // A loss, and the login again on a fresh wire.
    void reconnect(const std::string& protocol = "3 62 AGENT")
    {
        s.lower->disconnected();
        s.run();
        const auto all = s.sent();
        earlier.insert(earlier.end(), all.begin() + static_cast<std::ptrdiff_t>(s.ready_end), all.end());
        s.lower->sent.clear();
        s.in_seq = 0;
        s.log_in(protocol, {}, false);
    }
    std::vector<std::string> earlier;  // sent on earlier connections
};

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line.substr(0, line.find("\r\n")));
    for (std::string w; in >> w;) {
        std::string plain;
        runtime::quote::dequote(runtime::lstr_t(w), plain);
        out.push_back(plain);
    }
    return out;
}

std::string hex(const std::string& bytes) { return runtime::to_hex(bytes.data(), bytes.size()); }

}  // namespace

// FILESYSTEMS from 3.60 unless refused, 3 s after the start: every mounted
// device file system as mount point, device, total and available size; the
// hash kept is the MD5 of exactly those values, as md5sum sees them, and
// the sizes are the ones df reports. A reconnection sends the list again.
TEST(A2sPeriodic, FileSystemsAreListedFrom360UnlessRefused)
{
    struct row_t {
        const char* protocol;
        bool sent;
    };
    for (const row_t& row : {row_t{"3 59 AGENT", false}, row_t{"3 60 AGENT", true},
                             row_t{"3 62 AGENT,NOFSLIST", false}}) {
        SCOPED_TRACE(row.protocol);
        periodic_stack_t p(row.protocol);
        p.advance(2s);
        EXPECT_TRUE(p.sent("FILESYSTEMS").empty()) << "not before 3 s";
        p.advance(1s);
        EXPECT_EQ(p.sent("FILESYSTEMS").size(), row.sent ? 1u : 0u);
    }

    runtime::sysinfo::mounts_t mounts;
    ASSERT_GT(mounts.count(), 0u) << "no device file system mounted";
    periodic_stack_t p;
    p.advance(3s);
    const auto lines = p.sent("FILESYSTEMS");
    ASSERT_EQ(lines.size(), 1u);
    const auto w = words(lines[0]);
    ASSERT_EQ((w.size() - 1) % 4, 0u) << lines[0];
    std::string text;
    temp_dir_t dir;
    for (size_t i = 1; i + 3 < w.size(); i += 4) {
        SCOPED_TRACE(w[i]);
        EXPECT_EQ(w[i + 1].rfind("/dev/", 0), 0u);
        text += w[i] + w[i + 1] + w[i + 2] + w[i + 3];
        const auto df = words(shell_output("df -k --output=size,avail '" + w[i] + "' | tail -1"));
        ASSERT_EQ(df.size(), 2u);
        EXPECT_EQ(w[i + 2], df[0]);
        // Other writers move the available space meanwhile.
        EXPECT_NEAR(std::stod(w[i + 3]), std::stod(df[1]), std::stod(df[0]) / 50);
    }
    put_file(dir / "text", text);
    const std::string md5sum = shell_output("md5sum " + dir / "text").substr(0, 32);
    EXPECT_EQ(p.s.client->filesystem_sender()->last_hash(), md5sum);

    p.reconnect();
    EXPECT_TRUE(p.s.client->filesystem_sender()->last_hash().empty()) << "cleared by the start";
    p.advance(3s);
    EXPECT_EQ(p.sent("FILESYSTEMS").size(), 2u) << "sent again 3 s after the reconnection";
}

TEST(A2sPeriodic, SenderPeriodsAndStarts)
{
    log_capture capture("TextProto/Client/A2S/Periodical:DEBUG3");
    periodic_stack_t p;
    p.s.client->set_filesystem_storage(0);
    EXPECT_FALSE(p.s.client->filesystem_sender()->running());
    EXPECT_EQ(capture.containing("Sender of 'filesystem information' ignore start").size(), 1u);
    p.advance(5s);
    EXPECT_TRUE(p.sent("FILESYSTEMS").empty());
    // A new period restarts the sender: its pass comes 3 s later.
    p.s.client->set_filesystem_storage(10 * runtime::time::ticks_per_second);
    EXPECT_TRUE(p.s.client->filesystem_sender()->running());
    p.advance(3s);
    EXPECT_EQ(p.sent("FILESYSTEMS").size(), 1u);
    // The WiFi sender has no storage: it never starts.
    EXPECT_EQ(capture.containing("Sender of 'WiFi geo location' ignore start").size(), 1u);
    p.s.lower->disconnected();
    p.s.run();
    EXPECT_FALSE(p.s.client->filesystem_sender()->running());
    EXPECT_EQ(capture.containing("Filesystem information stopped").size(), 2u) << "the restart by the period, the loss";
}

// The ranges GEOLOCATION never reports, and a run of random addresses
// against Python's ipaddress. Where the two differ, the sender follows its
// own list: Python also excludes 0.0.0.0/8, 192.0.0.0/24 (but .9 and .10)
// and 198.18.0.0/15, which the sender reports; Python counts multicast
// 224.0.0.0/4 as global, the sender never reports 224.0.0.0/3.
TEST(A2sPeriodic, PublicAddressesFollowTheExcludedRanges)
{
    struct row_t {
        const char* address;
        bool is_public;
    };
    const row_t rows[] = {
        {"8.8.8.8", true},          {"1.1.1.1", true},          {"192.0.2.1", false},
        {"192.0.3.1", true},        {"198.51.100.7", false},    {"203.0.113.255", false},
        {"10.0.0.1", false},        {"10.255.255.255", false},  {"11.0.0.0", true},
        {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
        {"192.168.1.1", false},     {"100.64.0.1", false},      {"100.127.255.255", false},
        {"100.128.0.0", true},      {"224.0.0.1", false},       {"239.255.255.255", false},
        {"240.0.0.1", false},       {"255.255.255.254", false}, {"169.254.10.10", false},
        {"127.0.0.1", false},       {"0.0.0.0", false},         {"255.255.255.255", false},
        {"0.0.0.1", true},          {"223.255.255.255", true},
    };
    for (const auto& row : rows) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, row.address, &a), 1);
        EXPECT_EQ(a2s::is_public_ipv4(ntohl(a.s_addr)), row.is_public) << row.address;
    }

    std::mt19937 random(41);
    std::vector<uint32_t> addresses(10000);
    std::string list;
    for (auto& a : addresses) {
        a = static_cast<uint32_t>(random());
        list += std::to_string(a) + "\n";
    }
    temp_dir_t dir;
    put_file(dir / "list", list);
    int status = -1;
    const std::string python = shell_output(
        "/usr/bin/python3 -c 'import ipaddress,sys\nfor l in sys.stdin: "
        "print(int(ipaddress.IPv4Address(int(l)).is_global))' < " +
            dir / "list",
        &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(python.size(), 2 * addresses.size());
    auto inside = [](uint32_t a, uint32_t network, unsigned prefix) { return (a >> (32 - prefix)) == (network >> (32 - prefix)); };
    size_t differences = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const uint32_t a = addresses[i];
        const bool ours = a2s::is_public_ipv4(a);
        const bool theirs = python[2 * i] == '1';
        if (ours == theirs)
            continue;
        ++differences;
        const bool listed = ours ? inside(a, 0, 8) || inside(a, 0xC0000000, 24) || inside(a, 0xC6120000, 15)
                                 : inside(a, 0xE0000000, 4);
        EXPECT_TRUE(listed) << "unlisted difference at " << a << " (ours " << ours << ")";
    }
    EXPECT_GT(differences, 0u) << "multicast addresses are among 10,000";
}

// Base-128 numbers as in an OID's arcs: OpenSSL reads them back from an OID
// made of the same bytes.
TEST(A2sPeriodic, NumbersAreWrittenInBase128Groups)
{
    struct row_t {
        uint64_t value;
        const char* bytes;
    };
    const row_t rows[] = {
        {0, "00"},
        {127, "7f"},
        {128, "8100"},
        {300, "822c"},
        {UINT64_MAX, "81ffffffffffffffff7f"},
    };
    temp_dir_t dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        std::string out;
        env::write_vlq(out, row.value);
        EXPECT_EQ(hex(out), row.bytes);
        const std::string oid = std::string("\x06", 1) + static_cast<char>(out.size() + 1) + "\x2a" + out;
        put_file(dir / "oid.der", oid);
        const std::string parsed = shell_output("openssl asn1parse -inform DER -in " + dir / "oid.der");
        EXPECT_NE(parsed.find(":1.2." + std::to_string(row.value)), std::string::npos) << parsed;
    }
}

// The packed form: the MD5 over the fields as given, a dictionary of
// trimmed texts shared regardless of case, the records as indexes; the
// LZMA form only from 128 bytes and only when shorter, readable by xz.
TEST(A2sPeriodic, CategoriesArePackedWithADictionary)
{
    const env::hw_set hw = {{"a", " Acme ", 0, 0, 0, 1}, {"b", "ACME", 0, 0, 0, 1}};
    runtime::hash::md5_t md5;
    md5.update(runtime::lstr_t(std::string("a Acme 0001bACME0001")));
    md5.finalize();
    const std::string raw(reinterpret_cast<const char*>(md5.raw_digest()), 16);
    EXPECT_EQ(hex(env::pack_category(hw)), "0010" + hex(raw) + "03" + "0161" + "0441636d65" + "0162" + "02" +
                                                "010200000001" + "030200000001");
    EXPECT_EQ(env::category_md5(hw), md5.hex_digest());
    EXPECT_EQ(hex(env::pack_category(env::kb_set{})), "0010" + hex(std::string(
                                                                     "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16)) +
                                                          "0000");

    env::sw_set sw;
    for (int i = 0; i < 40; ++i)
        sw.insert({"product " + std::to_string(i), "1.0", "Vendor", 300});
    const std::string packed = env::pack_category(sw);
    ASSERT_EQ(packed[0], '\1');
    temp_dir_t dir;
    put_file(dir / "p.lzma", packed.substr(1));
    int status = -1;
    const std::string plain = shell_output("xz --format=lzma -dc " + dir / "p.lzma", &status);
    ASSERT_EQ(status, 0);
    ASSERT_GT(plain.size() + 1, packed.size()) << "compressed only when shorter";
    EXPECT_EQ(plain.substr(0, 1), "\x10");
    EXPECT_EQ(hex(plain.substr(1, 16)), env::category_md5(sw));
    // 42 texts: 40 names, the version and the vendor; 40 records.
    EXPECT_EQ(hex(plain.substr(17, 1)), "2a");
    EXPECT_EQ(hex(plain.substr(plain.size() - 5)), "2a0203822c") << "the last record: name, version, vendor, size";

    env::kb_set few = {"KB1"};
    EXPECT_EQ(env::pack_category(few)[0], '\0') << "short forms stay plain";
}

// The environment: the first full pass sends only the summary of the empty
// categories; later passes nothing; FLATENVRC asks for a resend, stores an
// acknowledged hash or is logged and ignored.
TEST(A2sPeriodic, EnvironmentSummaryAndItsAnswers)
{
    log_capture capture("TextProto/Client/A2S/Periodical:DEBUG3");
    periodic_stack_t p;
    auto store = std::make_shared<a2s_test::env_store_t>();
    p.s.client->set_env_storage(store, 60 * runtime::time::ticks_per_minute);
    p.advance(62s);
    const std::string summary =
        std::string("FLATENV N hw ") + empty_md5 + " sw " + empty_md5 + " kb " + empty_md5 + "\r\n";
    EXPECT_EQ(p.sent("FLATENV"), std::vector<std::string>{summary});
    p.advance(61min, 60s);
    EXPECT_EQ(p.sent("FLATENV").size(), 1u) << "unchanged and summarised: nothing more";

    p.s.server("FLATENVRC HW");
    p.advance(60s);
    const auto resend = p.sent("FLATENV");
    ASSERT_EQ(resend.size(), 2u);
    EXPECT_EQ(resend[1].substr(0, resend[1].find("\r\n")), "FLATENV T20 hw");

    const std::string name = p.s.client->name();
    p.s.server("FLATENVRC sw X%SY");
    EXPECT_EQ(store->hashes, (std::map<std::pair<int, std::string>, std::string>{{{1, name}, "X Y"}}));
    p.s.server("FLATENVRC sw a b");
    p.s.server("FLATENVRC");
    p.s.server("FLATENVRC xx");
    EXPECT_EQ(store->hashes.size(), 1u);
    EXPECT_EQ(capture.containing("Too many parameters in FLATENVRC command: 3").size(), 1u);
    EXPECT_EQ(capture.containing("No data in FLATENVRC command").size(), 1u);
    EXPECT_EQ(capture.containing("Invalid category \"xx\" in FLATENVRC command").size(), 1u);
    p.advance(60s);
    EXPECT_EQ(p.sent("FLATENV").size(), 2u) << "nothing requested";

    // The stored software hash differs from the empty one: after a
    // reconnection software goes in full, the others in the summary.
    p.reconnect();
    p.advance(62s);
    const auto after = p.sent("FLATENV");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2].substr(0, after[2].find("\r\n")), "FLATENV T20 sw");
    EXPECT_EQ(after[3], std::string("FLATENV N hw ") + empty_md5 + " kb " + empty_md5 + "\r\n");
    // Below 3.1, or refused: no environment.
    for (const char* protocol : {"3 0 AGENT", "3 62 AGENT,NOENV"}) {
        SCOPED_TRACE(protocol);
        periodic_stack_t q(protocol);
        q.s.client->set_env_storage(store, 60 * runtime::time::ticks_per_minute);
        q.advance(62s);
        EXPECT_TRUE(q.sent("FLATENV").empty());
    }
}

// The address sender runs only with a storage and unless refused; what it
// reports (kind 3, a request identifier, the sorted addresses) holds only
// public IPv4 addresses of the host, and only when they changed.
TEST(A2sPeriodic, AddressReportsOnlyPublicAddressesWhenChanged)
{
    struct wifi_store_t : a2s::if_wifi_storage {
        std::map<int, std::string> texts;
        void save(int kind, const std::string& text) override { texts[kind] = text; }
        void load(int kind, std::string& text) override { text = texts[kind]; }
    };
    {
        periodic_stack_t p("3 62 AGENT,NOGEO");
        p.s.client->set_wifi_storage(std::make_shared<wifi_store_t>(), runtime::time::ticks_per_minute);
        EXPECT_FALSE(p.s.client->wifi_sender()->running()) << "refused by the server";
        p.advance(3s);
        EXPECT_TRUE(p.sent("GEOLOCATION").empty());
    }
    periodic_stack_t p;
    const auto store = std::make_shared<wifi_store_t>();
    p.s.client->set_wifi_storage(store, runtime::time::ticks_per_minute);
    EXPECT_TRUE(p.s.client->wifi_sender()->running());
    p.advance(3s);
    const auto first = p.sent("GEOLOCATION");
    ASSERT_LE(first.size(), 1u);
    if (!first.empty()) {
        const auto w = words(first[0]);
        ASSERT_GE(w.size(), 4u);
        EXPECT_EQ(w[1], "3");
        EXPECT_EQ(w[2].size(), 38u);
        for (size_t i = 3; i < w.size(); ++i) {
            in_addr a{};
            ASSERT_EQ(inet_pton(AF_INET, w[i].c_str(), &a), 1) << w[i];
            EXPECT_TRUE(a2s::is_public_ipv4(ntohl(a.s_addr))) << w[i];
        }
        EXPECT_EQ(store->texts[3], first[0].substr(first[0].find(w[3]), first[0].find("\r\n") - first[0].find(w[3])));
    } else {
        EXPECT_TRUE(store->texts[3].empty()) << "no public address: nothing stored";
    }
    p.advance(60s);
    EXPECT_EQ(p.sent("GEOLOCATION").size(), first.size()) << "unchanged addresses are not sent again";
}
