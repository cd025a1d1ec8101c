#pragma once
// The senders that report the station to the server while a connection is
// up: the environment (FLATENV), the public addresses (GEOLOCATION) and the
// mounted file systems (FILESYSTEMS). Each starts with the connection when
// the server takes it, runs its pass 3 seconds later and then every period,
// and stops with the connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "network/timers/steady.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/time_units.hpp"

namespace network::proto::a2s {

class client;

inline constexpr char ENV_flat_environment[] = "flat environment";
inline constexpr char WiFi_geo_location[] = "WiFi geo location";
inline constexpr char filesystem_info[] = "filesystem information";

// Where the agent keeps, per category and server, the environment hash the
// server acknowledged.
class if_env_storage {
public:
    virtual ~if_env_storage() = default;
    virtual void save(int category, const std::string& server, const std::string& hash) = 0;
    // `hash` empty when nothing is stored.
    virtual void load(int category, const std::string& server, std::string& hash) = 0;
};
using sh_env_storage = std::shared_ptr<if_env_storage>;

// The last reported text per kind of location data.
class if_wifi_storage {
public:
    virtual ~if_wifi_storage() = default;
    virtual void save(int kind, const std::string& text) = 0;
    virtual void load(int kind, std::string& text) = 0;
};
using sh_wifi_storage = std::shared_ptr<if_wifi_storage>;

// The file-system sender keeps its last hash itself.
using filesystem_storage = std::shared_ptr<void>;

// False for the documentation, private, shared, link-local, loopback,
// multicast and reserved ranges, 0.0.0.0 and the broadcast address.
// `address` in host order.
bool is_public_ipv4(uint32_t address);

// The common part of the senders. `Sender` gives its own steps:
//   static constexpr const char* switch_word;  // the server's refusal word
//   static constexpr unsigned min_major, min_minor;  // 0, 0: any
//   static constexpr bool needs_storage;
//   void start_step(); void stop_step(); void expired(client&);
template <class Sender, class Storage, const char* Name>
class if_worker : public std::enable_shared_from_this<Sender> {
public:
    explicit if_worker(const boost::asio::executor& executor);
    virtual ~if_worker() = default;

    void connect_signals(const std::shared_ptr<client>& owner);
    // A changed storage or period restarts a running sender; 0 disables it.
    void configure(Storage storage, int64_t period);
    void start();
    void stop();

    bool running() const { return running_; }
    int64_t period() const { return period_; }

protected:
    void schedule(int64_t delay);
    Sender& self() { return static_cast<Sender&>(*this); }

    runtime::syncers::mutex lock_{false};
    Storage storage_;
    int64_t period_ = 60 * runtime::time::ticks_per_minute;
    network::timers::sh_steady timer_;
    std::weak_ptr<client> client_;
    bool summary_ = true;
    bool running_ = false;
    std::atomic<bool> connected_{false};
};

}  // namespace network::proto::a2s
