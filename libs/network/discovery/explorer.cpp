#include "network/discovery/explorer.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <tuple>
#include <vector>

#include "network/discovery/server.hpp"
#include "network/errors.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/start/statics.hpp"
#include "network/timers/steady.hpp"
#include "network/udp/socket.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/unicode/charset.hpp"

namespace network::discovery {

bool operator<(const explorer_settings& a, const explorer_settings& b)
{
    return std::make_tuple(a.first, static_cast<int32_t>(a.ttl), a.timeout, a.retries, std::cref(a.name)) <
           std::make_tuple(b.first, static_cast<int32_t>(b.ttl), b.timeout, b.retries, std::cref(b.name));
}

namespace {

using namespace runtime::logging;
using exceptions_namespace::BUG_exception;
using udp_endpoint = boost::asio::ip::udp::endpoint;
using records_t = std::list<explorer::record>;

struct key_t {
    udp_endpoint target;
    explorer_settings settings;
    bool operator<(const key_t& o) const
    {
        if (target != o.target)
            return target < o.target;
        return settings < o.settings;
    }
};
struct entry_t {
    runtime::timestamp_t expiry;
    records_t records;
};

std::map<key_t, entry_t>& results()
{
    static std::map<key_t, entry_t> map;
    return map;
}

runtime::syncers::mutex& results_lock() { return *network::discovery::cache::g_explorer_lock; }

void purge_expired(std::map<key_t, entry_t>& map, runtime::timestamp_t now)
{
    for (auto it = map.begin(); it != map.end();)
        it = it->second.expiry.value <= now.value ? map.erase(it) : std::next(it);
}

class fake_explorer_impl final : public explorer, public std::enable_shared_from_this<fake_explorer_impl> {};

}  // namespace

namespace detail {
int classify_answer(const char* data, size_t size, const std::string& name)
{
    if (size >= 2 && data[0] == 0 && (data[1] == 0 || data[1] == 1))
        return 1;
    if (!name.empty()) {
        std::u16string wanted;
        unicode::local::from_utf8(wanted, name.data(), name.size());
        // A server's answer is its name up to the first zero byte.
        const size_t text = static_cast<size_t>(std::find(data, data + size, '\0') - data);
        if (!network::discovery::detail::same_name(data, text, wanted))
            return 2;
    }
    return 0;
}
}  // namespace detail

namespace impl {

class explorer_impl final : public explorer, public std::enable_shared_from_this<explorer_impl> {
public:
    explorer_impl(const sh_strand& strand, const udp_endpoint& target, const explorer_settings& settings,
                  const explorer_callback& callback)
        : strand_(strand), target_(target), settings_(settings), attempts_(settings.retries), callback_(callback)
    {
        if (!settings.retries)
            BUG_exception::raise("retries count in settings cannot be zero");
        if (!settings.timeout)
            BUG_exception::raise("timeout in settings cannot be zero");
        if (!settings.ttl)
            BUG_exception::raise("ttl in settings cannot be zero");
    }

    void start()
    {
        {
            runtime::syncers::mutex::guard_t guard(results_lock());
            auto& map = results();
            const auto now = runtime::timestamp_t::now();
            purge_expired(map, now);
            const auto found = map.find(key());
            if (found != map.end()) {
                if (callback_) {
                    auto self = shared_from_this();
                    strand_->post([self, records = found->second.records] { self->deliver_cached(records); });
                }
                return;
            }
        }
        timer_ = timers::make_steady(strand_->get_executor());
        std::weak_ptr<explorer_impl> weak = shared_from_this();
        const sh_strand strand = strand_;
        socket_ = udp::make_client(
            strand_->get_executor(), target_.protocol(),
            [weak, strand](const ip::sh_buffer& b, const udp_endpoint& sender, const udp::sh_socket&) {
                strand->post([weak, b, sender] {
                    if (auto self = weak.lock())
                        self->on_answer(b, sender);
                });
            },
            SS_DISCOEXPL, true, true);
        socket_->set_multicast_ttl(settings_.ttl);
        // The first request goes out on the strand, so that answers, timer
        // and requests never meet on two threads.
        strand_->post([self = shared_from_this()] {
            self->start_ns_ = runtime::uptime_ns();
            self->send_request();
            self->arm();
        });
    }

private:
    key_t key() const { return {target_, settings_}; }

    void deliver_cached(const records_t& records)
    {
        auto self = shared_from_this();
        for (const auto& r : records)
            callback_(r, {}, self);
        callback_(std::nullopt, {}, self);
        callback_ = {};
    }

    void send_request()
    {
        const uint32_t left = --attempts_;
        records_.clear();
        if (auto h = is_logged(SS_DISCOEXPL, LL_TRACE))
            message(h, "Send request to %s@%s, %u attemps left", settings_.name.c_str(),
                    utils::endpoint_to_string(target_).c_str(), left);
        socket_->send(std::make_shared<udp::socket::discovery>(ip::vbuffer(settings_.name.begin(), settings_.name.end())),
                      target_);
    }

    void arm()
    {
        timer_->expires_after(settings_.timeout);
        std::weak_ptr<explorer_impl> weak = shared_from_this();
        const sh_strand strand = strand_;
        timer_->async_wait([weak, strand](const boost::system::error_code& ec) {
            strand->post([weak, ec] {
                if (auto self = weak.lock())
                    self->on_timer(ec);
            });
        });
    }

    void on_timer(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return store();
        if (!ec && attempts_ > 0 && records_.empty()) {
            arm();
            return send_request();
        }
        socket_.reset();
        if (callback_) {
            auto cb = std::move(callback_);
            callback_ = {};
            cb(std::nullopt, ec, shared_from_this());
        }
        store();
    }

    void on_answer(const ip::sh_buffer& b, const udp_endpoint& sender)
    {
        if (auto h = is_logged(SS_DISCOEXPL, LL_TRACE)) {
            std::string text;
            runtime::quote(b->data(), b->size(), text);
            message(h, "Received answer from %s <%s>", utils::endpoint_to_string(sender).c_str(), text.c_str());
        }
        if (std::find(seen_.begin(), seen_.end(), sender) != seen_.end())
            return;
        seen_.push_back(sender);
        record r{boost::asio::ip::tcp::endpoint(sender.address(), sender.port()),
                 (runtime::uptime_ns() - start_ns_) / 10, std::string(b->data(), b->size())};
        switch (detail::classify_answer(b->data(), b->size(), settings_.name)) {
        case 1:
            if (auto h = is_logged(SS_DISCOEXPL, LL_TRACE))
                message(h, "Ignore this answer because of it not a server answer");
            return;
        case 2:
            if (auto h = is_logged(SS_DISCOEXPL, LL_TRACE))
                message(h, "Ignore this answer because of we find other server");
            return;
        default:
            break;
        }
        if (settings_.first) {
            if (auto h = is_logged(SS_DISCOEXPL, LL_DEBUG))
                message(h, "Stopped listening because of server has found");
            // Stored now: the owner may let go in the callback, and then the
            // cancelled timer's handler finds no search to store.
            records_.push_back(r);
            store();
            if (timer_)
                timer_->cancel();
            socket_.reset();
            if (callback_) {
                auto cb = std::move(callback_);
                callback_ = {};
                auto self = shared_from_this();
                cb(r, {}, self);
                cb(std::nullopt, {}, self);
            }
            return;
        }
        if (callback_)
            callback_(r, {}, shared_from_this());
        records_.push_back(std::move(r));
    }

    // The search's result, kept once.
    void store()
    {
        if (stored_)
            return;
        stored_ = true;
        int64_t positive, negative;
        cache::get_ttl(positive, negative);
        runtime::syncers::mutex::guard_t guard(results_lock());
        auto& map = results();
        const auto now = runtime::timestamp_t::now();
        purge_expired(map, now);
        map.erase(key());
        if (!records_.empty() && positive)
            map[key()] = {runtime::timestamp_t(now.value + positive), records_};
        else if (records_.empty() && negative)
            map[key()] = {runtime::timestamp_t(now.value + negative), {}};
    }

    sh_strand strand_;
    udp_endpoint target_;
    udp::sh_socket socket_;
    timers::sh_steady timer_;
    int64_t start_ns_ = 0;
    explorer_settings settings_;
    std::atomic<uint32_t> attempts_;
    std::vector<udp_endpoint> seen_;
    explorer_callback callback_;
    records_t records_;
    bool stored_ = false;
};

}  // namespace impl

std::shared_ptr<explorer> make_explorer(const sh_strand& strand, const datagram_target& target,
                                        const explorer_settings& settings, const explorer_callback& callback)
{
    if (const auto* local = std::get_if<1>(&target)) {
        if (auto h = is_logged(SS_DISCOEXPL, LL_INFO)) {
            std::string text;
            utils::make_local_endpoint_text(text, *local, "udx", 3, true);
            message(h, "%s: discovery on unix domain sockets disabled", text.c_str());
        }
        return std::make_shared<fake_explorer_impl>();
    }
    auto search = std::make_shared<impl::explorer_impl>(strand, std::get<0>(target), settings, callback);
    search->start();
    return search;
}

std::shared_ptr<explorer> make_explorer(const boost::asio::executor& executor, const datagram_target& target,
                                        const explorer_settings& settings, const explorer_callback& callback)
{
    return make_explorer(make_strand(executor), target, settings, callback);
}

void explorer_statistics(const std::function<void(const char*, uint64_t)>& callback)
{
    callback("discovery client: input", 0);
}

namespace cache {

void set_ttl(int64_t positive, int64_t negative)
{
    runtime::syncers::mutex::guard_t guard(results_lock());
    g_pos_ttl = positive;
    g_neg_ttl = negative;
}

void get_ttl(int64_t& positive, int64_t& negative)
{
    runtime::syncers::mutex::guard_t guard(results_lock());
    positive = g_pos_ttl;
    negative = g_neg_ttl;
}

void clear()
{
    runtime::syncers::mutex::guard_t guard(results_lock());
    results().clear();
}

void dump(runtime::logging::handle_t handle)
{
    if (!handle)
        return;
    runtime::syncers::mutex::guard_t guard(results_lock());
    const auto& map = results();
    message(handle, "Total %lu entr%s in discovery explorer cache", static_cast<unsigned long>(map.size()),
            map.size() == 1 ? "y" : "ies");
    for (const auto& [key, entry] : map) {
        std::string address;
        utils::address_text(address, key.target.address());
        message(handle, "  %s:%u (name='%s' timeout=%s retries=%u ttl=%u first=%s) expiring %s", address.c_str(),
                unsigned(key.target.port()), key.settings.name.c_str(),
                runtime::interval_text(key.settings.timeout).c_str(), key.settings.retries, key.settings.ttl,
                key.settings.first ? "yes" : "no", entry.expiry.to_text(false).c_str());
        if (entry.records.empty())
            message(handle, "    no data found");
        for (const auto& r : entry.records)
            message(handle, "    name '%s', RTT %s, address %s", r.name.c_str(), runtime::interval_text(r.rtt).c_str(),
                    utils::endpoint_text(stream_endpoints_variant(std::get<0>(r.endpoint))).c_str());
    }
}

}  // namespace cache

}  // namespace network::discovery
