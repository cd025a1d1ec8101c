#pragma once
// Bandwidth groups of the shaper: the group description, its time-of-week
// schedule and the rate (refill interval, tokens, bucket capacity) derived
// from a bandwidth and the chunk size. A bandwidth of UINT64_MAX is unlimited.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::shaper {

// One bit per quarter hour of a week, quarter hour 0 at Monday 00:00 local
// time. Misuse (a point, day, hour or minute out of range, a bad text) raises
// BUG_exception.
class week_map_t {
public:
    static constexpr unsigned points = 672;
    static constexpr unsigned words = points / 32;

    static unsigned point(int day, int hour, int minute);

    void fill(bool on);
    void set(unsigned p);
    void clear(unsigned p);
    bool test(unsigned p) const;
    bool test_not(unsigned p) const { return !test(p); }
    void set(int day, int hour, int minute) { set(point(day, hour, minute)); }
    void clear(int day, int hour, int minute) { clear(point(day, hour, minute)); }
    bool test(int day, int hour, int minute) const { return test(point(day, hour, minute)); }
    bool test_not(int day, int hour, int minute) const { return !test(day, hour, minute); }
    bool none() const;
    bool all() const;

    week_map_t& operator&=(const week_map_t& o);
    week_map_t& operator|=(const week_map_t& o);
    week_map_t& operator^=(const week_map_t& o);
    friend week_map_t operator&(week_map_t a, const week_map_t& b) { return a &= b; }
    friend week_map_t operator|(week_map_t a, const week_map_t& b) { return a |= b; }
    friend week_map_t operator^(week_map_t a, const week_map_t& b) { return a ^= b; }
    week_map_t operator~() const;
    friend bool operator==(const week_map_t&, const week_map_t&) = default;

    // 672 characters, '1' for a set bit, quarter hour 0 first.
    std::string to_text() const;
    // The inverse; the infinity and NaN words of either case set every bit,
    // a shorter text leaves the rest clear.
    void from_text(const std::string& text);

private:
    static void check(unsigned p);
    uint32_t bits_[words] = {};
};

struct rate_t {
    uint64_t bandwidth = 0;
    bool unlimited = false;
    uint64_t interval = 0;  // ms between refills
    uint64_t tokens = 0;    // bytes per refill
    uint64_t capacity = 0;  // most bytes held
    week_map_t map;
};

inline constexpr uint64_t unlimited_bandwidth = UINT64_MAX;

rate_t make_rate(uint64_t bandwidth, uint32_t chunk_size, const week_map_t& map);
rate_t make_rate(uint64_t bandwidth, uint32_t chunk_size);  // every quarter hour

// Switches of the shaper, read once at start.
struct settings_t {
    bool debug;
    uint32_t chunk_size;
    uint32_t chunk_window;
};
const settings_t& settings();

}  // namespace network::proto::shaper

// One bandwidth group, immutable once built; groups with equal ids share
// one bucket.
struct bandwidths_t {
    struct entry_t {
        network::proto::shaper::week_map_t map;
        uint64_t bandwidth;
    };
    std::string id;
    uint32_t queue_size = 0;  // records worked on at once; 0: no limit
    uint64_t bandwidth = network::proto::shaper::unlimited_bandwidth;
    std::vector<entry_t> schedule;
};

namespace network::proto::shaper {
using ::bandwidths_t;
using sh_bandwidths_t = std::shared_ptr<const bandwidths_t>;
}  // namespace network::proto::shaper
