#pragma once
// The three senders of the agent server client, and the packed form of the
// environment categories.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "network/timers/periodic.hpp"
#include "proto/a2s/client.hpp"
#include "proto/a2s/periodic.hpp"
#include "runtime/system/sysinfo.hpp"

namespace network::proto::a2s {

namespace env {

enum category_t : int { hardware = 0, software = 1, updates = 2 };

struct hw_record_t {
    std::string name, vendor;
    uint32_t value1 = 0, value2 = 0, value3 = 0;
    int kind = 0;  // 0 motherboard, 1 cpu, 2 NIC, 3 disk, 4 optical, 5 video, 6 monitor, 7 printer
    bool operator<(const hw_record_t& o) const
    {
        return std::tie(kind, name, vendor, value1, value2, value3) <
               std::tie(o.kind, o.name, o.vendor, o.value1, o.value2, o.value3);
    }
};

struct sw_record_t {
    std::string name, version, vendor;
    uint64_t size = 0;  // megabytes
    bool operator<(const sw_record_t& o) const
    {
        return std::tie(name, version, vendor, size) < std::tie(o.name, o.version, o.vendor, o.size);
    }
};

using hw_set = std::set<hw_record_t>;
using sw_set = std::set<sw_record_t>;
using kb_set = std::set<std::string>;

// Big-endian groups of 7 bits, bit 0x80 on every byte but the last.
void write_vlq(std::string& out, uint64_t value);

// The MD5 (hex) of a category: every record's fields as texts, in set order.
std::string category_md5(const hw_set& records);
std::string category_md5(const sw_set& records);
std::string category_md5(const kb_set& records);

// Marker 0, the raw MD5, the dictionary of trimmed texts, the records as
// indexes and numbers; from 128 bytes the LZMA form (marker 1) when shorter.
std::string pack_category(const hw_set& records);
std::string pack_category(const sw_set& records);
std::string pack_category(const kb_set& records);

}  // namespace env

class client::filesystem_worker : public if_worker<filesystem_worker, filesystem_storage, filesystem_info> {
public:
    static constexpr const char* switch_word = "NOFSLIST";
    static constexpr unsigned min_major = 3, min_minor = 60;
    static constexpr bool needs_storage = false;

    using if_worker::if_worker;
    void start_step();
    void stop_step();
    void expired(client& owner);

    // The text hashed: mount point, device, total and available sizes of
    // every file system, without separators.
    static std::string hashed_text(const std::list<runtime::sysinfo::mounts_t::entry_t>& list);

    class filesystem_cmd;
    // The MD5 (hex) of the text of the last list sent; empty after a start.
    const std::string& last_hash() const { return last_hash_; }

private:
    std::string last_hash_;
};

class client::wifi_worker : public if_worker<wifi_worker, sh_wifi_storage, WiFi_geo_location> {
public:
    static constexpr const char* switch_word = "NOGEO";
    static constexpr unsigned min_major = 0, min_minor = 0;
    static constexpr bool needs_storage = true;

    using if_worker::if_worker;
    void start_step();
    void stop_step();
    void expired(client& owner);
};

class client::env_worker : public if_worker<env_worker, sh_env_storage, ENV_flat_environment> {
public:
    static constexpr const char* switch_word = "NOENV";
    static constexpr unsigned min_major = 3, min_minor = 1;
    static constexpr bool needs_storage = true;
    static constexpr int64_t s_min_interval = runtime::time::ticks_per_minute;

    explicit env_worker(const boost::asio::executor& executor) : if_worker(executor), executor_(executor) {}
    void start_step();
    void stop_step();
    void expired(client& owner);

    // -1: a full pass at the next tick; else a resend of that category.
    void request(int category);
    void on_flatenvrc(const std::vector<std::string>& params);
    // The tick's work; -1 a full pass.
    void process(int selector);

    class flatenv_cmd;

private:
    void tick();

    template <class Set>
    struct block_t {
        Set records;
        std::string text;
    };
    block_t<env::hw_set> hardware_;
    block_t<env::sw_set> software_;
    block_t<env::kb_set> updates_;
    std::map<int, std::string> sent_;
    boost::asio::executor executor_;
    network::timers::sh_periodic tick_;
    network::timers::periodic::client* tick_client_ = nullptr;
    runtime::syncers::spinlock request_lock_;
    bool full_pass_requested_ = false;
    std::set<int> requested_categories_;
};

}  // namespace network::proto::a2s
