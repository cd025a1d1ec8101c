#include "proto/a2s/periodic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "network/ip/interfaces.hpp"
#include "proto/a2s/command_items.hpp"
#include "proto/a2s/command_table.hpp"
#include "proto/a2s/periodic_senders.hpp"
#include "proto/a2s/status_commands.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/start/statics.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/system/uuid.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/text/string_utils.hpp"
#include "runtime/time/durations.hpp"

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;
using guard_t = runtime::syncers::mutex::guard_t;

using logging::log_at;
#define SCHEDULE_LOG(level, ...) log_at(logging::SS_P2TEXT_A2S_SCH, level, __VA_ARGS__)
#define SCHEDULE_TRACE(...) SCHEDULE_LOG(logging::LL_DEBUG3, __VA_ARGS__)

constexpr int64_t first_delay = 3 * runtime::time::ticks_per_second;
constexpr const char* empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

bool in(uint32_t address, uint32_t network, unsigned prefix)
{
    const uint32_t mask = prefix ? ~uint32_t(0) << (32 - prefix) : 0;
    return (address & mask) == network;
}

}  // namespace

bool is_public_ipv4(uint32_t a)
{
    struct range_t {
        uint32_t network;
        unsigned prefix;
    };
    static constexpr range_t excluded[] = {
        {0xC0000200, 24},  // 192.0.2.0/24
        {0xC6336400, 24},  // 198.51.100.0/24
        {0xCB007100, 24},  // 203.0.113.0/24
        {0x0A000000, 8},   // 10.0.0.0/8
        {0xAC100000, 12},  // 172.16.0.0/12
        {0xC0A80000, 16},  // 192.168.0.0/16
        {0x64400000, 10},  // 100.64.0.0/10
        {0xE0000000, 3},   // 224.0.0.0/3
        {0xA9FE0000, 16},  // 169.254.0.0/16
        {0x7F000000, 8},   // 127.0.0.0/8
    };
    if (a == 0 || a == 0xFFFFFFFF)
        return false;
    return std::none_of(std::begin(excluded), std::end(excluded),
                        [a](const range_t& r) { return in(a, r.network, r.prefix); });
}

// The common part.

template <class S, class St, const char* Name>
if_worker<S, St, Name>::if_worker(const boost::asio::executor& executor)
    : timer_(network::timers::make_steady(executor))
{
}

template <class S, class St, const char* Name>
void if_worker<S, St, Name>::connect_signals(const std::shared_ptr<client>& owner)
{
    client_ = owner;
    const std::weak_ptr<S> weak = this->weak_from_this();
    owner->on_connected.connect(10, [weak](connection_errors code, const char*) {
        // A failed attempt has no server to report to.
        if (code != connection_errors::none)
            return;
        if (auto self = weak.lock()) {
            self->connected_ = true;
            self->start();
        }
    });
    owner->on_disconnected.connect(5, [weak] {
        if (auto self = weak.lock()) {
            self->connected_ = false;
            self->stop();
        }
    });
}

template <class S, class St, const char* Name>
void if_worker<S, St, Name>::configure(St storage, int64_t period)
{
    bool changed;
    {
        guard_t g(lock_);
        changed = storage != storage_ || period != period_;
        storage_ = std::move(storage);
        period_ = period;
    }
    if (changed && running_)
        stop();
    if (changed && connected_)
        start();
}

template <class S, class St, const char* Name>
void if_worker<S, St, Name>::start()
{
    const auto owner = client_.lock();
    if (!owner) {
        SCHEDULE_TRACE("Connection has been gone away while initing %s sender", Name);
        return;
    }
    if ((S::min_major && !owner->server_version_at_least(S::min_major, S::min_minor)) ||
        owner->session().server_capabilities().has(S::switch_word)) {
        SCHEDULE_TRACE("Server does not support %s or it was disabled", Name);
        return;
    }
    SCHEDULE_TRACE("Server does support %s and it is enabled", Name);
    int64_t period;
    bool enabled;
    {
        guard_t g(lock_);
        period = period_;
        enabled = period_ != 0 && (!S::needs_storage || storage_);
    }
    if (!enabled) {
        SCHEDULE_TRACE("Sender of '%s' ignore start because of it was not initialized or it was disabled", Name);
        return;
    }
    SCHEDULE_TRACE("Sender of '%s' do start (interval: %s)", Name, runtime::interval_text(period).c_str());
    self().start_step();
    running_ = true;
    schedule(first_delay);
}

template <class S, class St, const char* Name>
void if_worker<S, St, Name>::stop()
{
    SCHEDULE_TRACE("Sender of %s stopped unconditionally", Name);
    {
        guard_t g(lock_);
        timer_->cancel();
        summary_ = true;
        running_ = false;
    }
    self().stop_step();
}

template <class S, class St, const char* Name>
void if_worker<S, St, Name>::schedule(int64_t delay)
{
    if (delay == 0) {
        SCHEDULE_TRACE("Do not schedule %s timer", Name);
        return;
    }
    SCHEDULE_TRACE("Schedule %s timer for %s", Name, runtime::interval_text(delay).c_str());
    timer_->expires_after(delay);
    const std::weak_ptr<S> weak = this->weak_from_this();
    timer_->async_wait([weak](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (ec) {
            if (ec != boost::asio::error::operation_aborted)
                SCHEDULE_LOG(logging::LL_ERROR, "Unable to wait for %s timer because of %s", Name,
                             ec.message().c_str());
            return;
        }
        const auto owner = self->client_.lock();
        if (!owner)
            return;
        self->expired(*owner);
        int64_t period;
        {
            guard_t g(self->lock_);
            period = self->period_;
        }
        self->schedule(period);
    });
}

// File systems.

class client::filesystem_worker::filesystem_cmd : public listed_cmd<> {
public:
    explicit filesystem_cmd(std::list<runtime::sysinfo::mounts_t::entry_t>&& list)
        : listed_cmd("FILESYSTEMS"), list_(std::move(list))
    {
    }
    network::request_queue build_cmd() const override
    {
        command_items_t w(row().word, false);
        for (const auto& e : list_)
            w.q(e.mount_point).q(e.device).d(e.total_kbytes).d(e.avail_kbytes);
        return w.finish();
    }

private:
    std::list<runtime::sysinfo::mounts_t::entry_t> list_;
};

std::string client::filesystem_worker::hashed_text(const std::list<runtime::sysinfo::mounts_t::entry_t>& list)
{
    std::string text;
    for (const auto& e : list)
        text += e.mount_point + e.device + std::to_string(e.total_kbytes) + std::to_string(e.avail_kbytes);
    return text;
}

void client::filesystem_worker::start_step()
{
    last_hash_.clear();
    SCHEDULE_TRACE("Filesystem information started");
}
void client::filesystem_worker::stop_step() { SCHEDULE_TRACE("Filesystem information stopped"); }

void client::filesystem_worker::expired(client& owner)
{
    SCHEDULE_TRACE("Filesystem information timer expired");
    try {
        runtime::sysinfo::mounts_t mounts;
        const std::string text = hashed_text(mounts.entries());
        runtime::hash::md5_t md5;
        md5.update(runtime::lstr_t(text));
        const std::string hash = md5.finalize().hex_digest();
        if (hash == last_hash_)
            return;
        last_hash_ = hash;
        std::list<runtime::sysinfo::mounts_t::entry_t> list = mounts.entries();
        owner.send(std::make_shared<filesystem_cmd>(std::move(list)));
    } catch (const std::exception& e) {
        log_at(logging::SS_P2TEXT_A2S, logging::LL_ERROR, "Unable to gather filesystems information because of %s",
               e.what());
    }
}

// Public addresses.

void client::wifi_worker::start_step() { SCHEDULE_TRACE("WiFi information started"); }
void client::wifi_worker::stop_step() { SCHEDULE_TRACE("WiFi information stopped"); }

void client::wifi_worker::expired(client& owner)
{
    SCHEDULE_TRACE("WiFi timer expired");
    try {
        std::vector<std::string> taken;
        for (const auto& i : network::utils::get_interfaces(AF_INET)) {
            if (!i.up || i.loopback || i.address.family() != AF_INET)
                continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(i.address.get());
            if (is_public_ipv4(ntohl(in->sin_addr.s_addr)))
                taken.push_back(network::utils::to_string(i.address));
        }
        if (taken.empty())
            return;
        std::sort(taken.begin(), taken.end());
        std::string text;
        for (const auto& t : taken)
            text += (text.empty() ? "" : " ") + t;
        sh_wifi_storage storage;
        {
            guard_t g(lock_);
            storage = storage_;
        }
        std::string stored;
        if (storage) {
            storage->load(3, stored);
            if (stored == text)
                return;
            storage->save(3, text);
        }
        owner.send(commands::geolocation(runtime::uuid::new_text(), 3, text));
    } catch (const std::exception& e) {
        log_at(logging::SS_P2TEXT_A2S, logging::LL_ERROR, "Unable to check IP interfaces because of %s", e.what());
    }
}

// Environment.

namespace env {

void write_vlq(std::string& out, uint64_t value)
{
    char groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (n > 1)
        out += static_cast<char>(groups[--n] | 0x80);
    out += groups[0];
}

namespace {

void write_text(std::string& out, const std::string& text)
{
    write_vlq(out, text.size());
    out += text;
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Texts by first appearance, compared without regard to case.
class dictionary_t {
public:
    void add(const std::string& text)
    {
        const std::string t = runtime::trimmed(text);
        if (t.empty() || index_.count(lowered(t)))
            return;
        texts_.push_back(t);
        index_.emplace(lowered(t), texts_.size());
    }
    uint64_t index(const std::string& text) const
    {
        const std::string t = runtime::trimmed(text);
        if (t.empty())
            return 0;
        const auto it = index_.find(lowered(t));
        if (it == index_.end())
            ::exceptions_namespace::BUG_exception::raise("string \"%.*s\" is out of bounds", static_cast<int>(t.size()),
                                                         t.data());
        return it->second;
    }
    void write(std::string& out) const
    {
        write_vlq(out, texts_.size());
        for (const auto& t : texts_)
            write_text(out, t);
    }

private:
    std::vector<std::string> texts_;
    std::map<std::string, uint64_t> index_;
};

std::vector<std::string> fields(const hw_record_t& r)
{
    return {r.name, r.vendor, std::to_string(r.value1), std::to_string(r.value2), std::to_string(r.value3),
            std::to_string(r.kind)};
}
std::vector<std::string> fields(const sw_record_t& r) { return {r.name, r.version, r.vendor, std::to_string(r.size)}; }
std::vector<std::string> fields(const std::string& r) { return {r}; }

std::vector<std::string> texts(const hw_record_t& r) { return {r.name, r.vendor}; }
std::vector<std::string> texts(const sw_record_t& r) { return {r.name, r.version, r.vendor}; }
std::vector<std::string> texts(const std::string& r) { return {r}; }

void write_record(std::string& out, const dictionary_t& d, const hw_record_t& r)
{
    write_vlq(out, d.index(r.name));
    write_vlq(out, d.index(r.vendor));
    write_vlq(out, r.value1);
    write_vlq(out, r.value2);
    write_vlq(out, r.value3);
    write_vlq(out, static_cast<uint64_t>(static_cast<int64_t>(r.kind)));
}
void write_record(std::string& out, const dictionary_t& d, const sw_record_t& r)
{
    write_vlq(out, d.index(r.name));
    write_vlq(out, d.index(r.version));
    write_vlq(out, d.index(r.vendor));
    write_vlq(out, r.size);
}
void write_record(std::string& out, const dictionary_t& d, const std::string& r) { write_vlq(out, d.index(r)); }

template <class Set>
runtime::hash::md5_t digest(const Set& records)
{
    runtime::hash::md5_t md5;
    for (const auto& r : records)
        for (const auto& f : fields(r))
            md5.update(runtime::lstr_t(f));
    md5.finalize();
    return md5;
}

template <class Set>
std::string pack(const Set& records)
{
    std::string out(1, '\0');
    const auto md5 = digest(records);
    write_text(out, std::string(reinterpret_cast<const char*>(md5.raw_digest()), md5.digest_length()));
    dictionary_t d;
    for (const auto& r : records)
        for (const auto& t : texts(r))
            d.add(t);
    d.write(out);
    write_vlq(out, records.size());
    for (const auto& r : records)
        write_record(out, d, r);
    if (out.size() >= 128) {
        std::string packed(1, '\1');
        runtime::lzma::compress(out.data() + 1, out.size() - 1, packed);
        if (packed.size() < out.size())
            return packed;
    }
    return out;
}

}  // namespace

std::string category_md5(const hw_set& records) { return digest(records).hex_digest(); }
std::string category_md5(const sw_set& records) { return digest(records).hex_digest(); }
std::string category_md5(const kb_set& records) { return digest(records).hex_digest(); }
std::string pack_category(const hw_set& records) { return pack(records); }
std::string pack_category(const sw_set& records) { return pack(records); }
std::string pack_category(const kb_set& records) { return pack(records); }

}  // namespace env

class client::env_worker::flatenv_cmd : public listed_cmd<> {
public:
    flatenv_cmd(runtime::lstr_t word, std::string data) : listed_cmd("FLATENV"), word_(word), data_(std::move(data))
    {
    }
    network::request_queue build_cmd() const override
    {
        command_items_t w(row().word, true);
        if (word_.size())
            w.r(std::string(word_.ptr, word_.len)).body(std::string(data_));
        else
            w.r(data_).body(std::string());
        return w.finish();
    }

private:
    runtime::lstr_t word_;
    std::string data_;
};

namespace {

struct category_word_t {
    int category;
    const char* word;
};
constexpr category_word_t category_words[] = {{env::hardware, "hw"}, {env::software, "sw"}, {env::updates, "kb"}};

bool env_debug()
{
    static const bool on = runtime::switches::flag("ZRVCSD_ENVIRONMENT_DEBUG");
    return on;
}

// "Total <count> <noun>[s] <verb> (<md5>:<hex of text>)"
template <class Set>
void log_totals(const char* noun, const char* verb, const Set& records, const std::string& text)
{
    const std::string count = std::to_string(records.size());
    log_at(logging::SS_ENVIRON, logging::LL_DEBUG2, "Total %s %s%s %s (%s:%s)", count.c_str(), noun,
           records.size() == 1 ? "" : "s", verb, env::category_md5(records).c_str(),
           runtime::to_hex(text.data(), text.size()).c_str());
}

const char* kind_text(int kind)
{
    static const char* const names[] = {"motherboard", "cpu", "NIC", "disk", "optical", "video", "monitor", "printer"};
    return kind >= 0 && kind < 8 ? names[kind] : "unknovn";
}

std::string grouped(uint64_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += '\'';
        out += digits[i];
    }
    return out;
}

void log_records(const env::hw_set& s)
{
    for (const auto& r : s)
        log_at(logging::SS_ENVIRON, logging::LL_DEBUG3, "  %s \"%s\" by \"%s\" with %u and %u", kind_text(r.kind),
               r.name.c_str(), r.vendor.c_str(), r.value2, r.value3);
}
void log_records(const env::sw_set& s)
{
    for (const auto& r : s)
        log_at(logging::SS_ENVIRON, logging::LL_DEBUG3, "  \"%s\" version \"%s\" by \"%s\" of %s MB", r.name.c_str(),
               r.version.c_str(), r.vendor.c_str(), grouped(r.size).c_str());
}
void log_records(const env::kb_set& s)
{
    for (const auto& r : s)
        log_at(logging::SS_ENVIRON, logging::LL_DEBUG3, "  \"%s\"", r.c_str());
}

}  // namespace

void client::env_worker::start_step()
{
    tick_ = network::timers::make_periodic(executor_, s_min_interval);
    const std::weak_ptr<env_worker> weak = weak_from_this();
    tick_client_ = tick_->subscribe(
        [weak](bool cancelled) {
            if (cancelled)
                return;
            if (auto self = weak.lock())
                self->tick();
        },
        false);
    tick_->start();
    SCHEDULE_TRACE("Environment information started");
}

void client::env_worker::stop_step()
{
    {
        guard_t g(lock_);
        hardware_ = {};
        software_ = {};
        updates_ = {};
        sent_.clear();
    }
    auto tick = std::atomic_exchange(&tick_, network::timers::sh_periodic());
    if (tick) {
        tick->unsubscribe(tick_client_);
        tick->stop();
    }
    tick_client_ = nullptr;
    SCHEDULE_TRACE("Environment information stopped");
}

void client::env_worker::expired(client&) { request(-1); }

void client::env_worker::request(int category)
{
    runtime::syncers::spinlock::guard_t g(request_lock_);
    if (category == -1)
        full_pass_requested_ = true;
    else
        requested_categories_.insert(category);
}

void client::env_worker::tick()
{
    if (!client_.lock())
        return;
    bool full;
    std::set<int> categories;
    {
        runtime::syncers::spinlock::guard_t g(request_lock_);
        full = full_pass_requested_;
        categories.swap(requested_categories_);
        full_pass_requested_ = false;
    }
    if (full)
        process(-1);
    else if (categories.empty())
        SCHEDULE_LOG(logging::LL_DEBUG2, "Environment periodic timer has nothing to do");
    else
        for (int c : categories)
            process(c);
}

void client::env_worker::process(int selector)
{
    const auto owner = client_.lock();
    if (!owner)
        return;
    const std::string server = owner->name();
    std::vector<sh_async_cmd> out;
    std::string summary;
    bool sent_something = false;
    {
        guard_t g(lock_);
        SCHEDULE_TRACE("Environment timer expired");
        auto covers = [selector](int c) { return selector == -1 || selector == c; };
        // Nothing collects records on this platform: each pass starts empty.
        if (covers(env::hardware)) {
            hardware_ = {};
            if (env_debug()) {
                log_totals("hardware record", "found", hardware_.records, hardware_.text);
                log_records(hardware_.records);
            }
        }
        if (covers(env::software)) {
            software_ = {};
            if (env_debug()) {
                log_totals("software product", "installed", software_.records, software_.text);
                log_records(software_.records);
            }
        }
        if (covers(env::updates)) {
            updates_ = {};
            if (env_debug()) {
                log_totals("update", "installed", updates_.records, updates_.text);
                log_records(updates_.records);
            }
        }
        std::map<int, std::string> stored;
        for (const auto& [c, word] : category_words) {
            if (!covers(c))
                continue;
            std::string hash;
            if (storage_)
                storage_->load(c, server, hash);
            stored[c] = hash.empty() ? empty_md5 : hash;
        }
        for (const auto& [c, word] : category_words) {
            if (selector != -1 && selector != c)
                continue;
            auto packed = [this, c = c] {
                return c == env::hardware   ? env::pack_category(hardware_.records)
                       : c == env::software ? env::pack_category(software_.records)
                                            : env::pack_category(updates_.records);
            };
            if (selector == c) {
                out.push_back(std::make_shared<flatenv_cmd>(runtime::lstr_t(word), packed()));
                continue;
            }
            const std::string hash = c == env::hardware   ? env::category_md5(hardware_.records)
                                     : c == env::software ? env::category_md5(software_.records)
                                                          : env::category_md5(updates_.records);
            SCHEDULE_TRACE("Environment category \"%.*s\" old hash \"%s\" and new one \"%s\"", 2, word,
                           stored[c].c_str(), hash.c_str());
            if (hash != stored[c]) {
                if (sent_.emplace(c, hash).second) {
                    sent_something = true;
                    out.push_back(std::make_shared<flatenv_cmd>(runtime::lstr_t(word), packed()));
                }
            } else if (summary_) {
                summary += std::string(word) + " " + hash + " ";
            }
        }
        if (selector == -1) {
            if (!summary.empty()) {
                summary_ = false;
                summary.pop_back();
                out.push_back(std::make_shared<flatenv_cmd>(runtime::lstr_t(), summary));
            } else if (!sent_something) {
                SCHEDULE_LOG(logging::LL_DEBUG2, "Environment for server \"%s\" was sent earlier", server.c_str());
            } else {
                SCHEDULE_LOG(logging::LL_DEBUG2, "Environment for server \"%s\" was empty", server.c_str());
            }
        }
    }
    for (auto& c : out)
        owner->send(c);
}

void client::env_worker::on_flatenvrc(const std::vector<std::string>& params)
{
    const auto owner = client_.lock();
    if (!owner)
        return;
    if (params.empty()) {
        SCHEDULE_LOG(logging::LL_ERROR, "No data in FLATENVRC command");
        return;
    }
    const category_word_t* found = nullptr;
    for (const auto& cw : category_words)
        if (::strcasecmp(params[0].c_str(), cw.word) == 0)
            found = &cw;
    if (!found) {
        SCHEDULE_LOG(logging::LL_ERROR, "Invalid category \"%s\" in FLATENVRC command", params[0].c_str());
        return;
    }
    if (params.size() == 1) {
        SCHEDULE_TRACE("Environment category \"%s\" needs to be resent", found->word);
        request(found->category);
    } else if (params.size() == 2) {
        SCHEDULE_TRACE("Environment category \"%s\" got OK", found->word);
        guard_t g(lock_);
        if (storage_)
            storage_->save(found->category, owner->name(), params[1]);
        if (!sent_.erase(found->category))
            SCHEDULE_LOG(logging::LL_DEBUG, "Environment category \"%s\":%d not erased", found->word, found->category);
    } else {
        SCHEDULE_LOG(logging::LL_ERROR, "Too many parameters in FLATENVRC command: %lu",
                     static_cast<unsigned long>(params.size()));
    }
}

template class if_worker<client::env_worker, sh_env_storage, ENV_flat_environment>;
template class if_worker<client::wifi_worker, sh_wifi_storage, WiFi_geo_location>;
template class if_worker<client::filesystem_worker, filesystem_storage, filesystem_info>;

}  // namespace network::proto::a2s
