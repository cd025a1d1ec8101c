#include "proto/shaper/bandwidths.hpp"

#include <strings.h>

#include "runtime/errors/exceptions.hpp"
#include "runtime/process/switches.hpp"

namespace network::proto::shaper {

using exceptions_namespace::BUG_exception;

void week_map_t::check(unsigned p)
{
    if (p >= points)
        BUG_exception::raise("point %u greater than %u limit", p, points);
}

unsigned week_map_t::point(int day, int hour, int minute)
{
    if (day < 0 || day >= 7)
        BUG_exception::raise("invalid day %d", day);
    if (hour < 0 || hour >= 24)
        BUG_exception::raise("invalid hour %d", hour);
    if (minute < 0 || minute >= 60)
        BUG_exception::raise("invalid minute %d", minute);
    return unsigned(day * 1440 + hour * 60 + minute) / 15;
}

void week_map_t::fill(bool on)
{
    for (auto& w : bits_)
        w = on ? ~0u : 0u;
}

void week_map_t::set(unsigned p)
{
    check(p);
    bits_[p / 32] |= 1u << (p % 32);
}

void week_map_t::clear(unsigned p)
{
    check(p);
    bits_[p / 32] &= ~(1u << (p % 32));
}

bool week_map_t::test(unsigned p) const
{
    check(p);
    return bits_[p / 32] & (1u << (p % 32));
}

bool week_map_t::none() const
{
    for (auto w : bits_)
        if (w)
            return false;
    return true;
}

bool week_map_t::all() const
{
    for (auto w : bits_)
        if (w != ~0u)
            return false;
    return true;
}

week_map_t& week_map_t::operator&=(const week_map_t& o)
{
    for (unsigned i = 0; i < words; ++i)
        bits_[i] &= o.bits_[i];
    return *this;
}

week_map_t& week_map_t::operator|=(const week_map_t& o)
{
    for (unsigned i = 0; i < words; ++i)
        bits_[i] |= o.bits_[i];
    return *this;
}

week_map_t& week_map_t::operator^=(const week_map_t& o)
{
    for (unsigned i = 0; i < words; ++i)
        bits_[i] ^= o.bits_[i];
    return *this;
}

week_map_t week_map_t::operator~() const
{
    week_map_t out;
    for (unsigned i = 0; i < words; ++i)
        out.bits_[i] = ~bits_[i];
    return out;
}

std::string week_map_t::to_text() const
{
    std::string out(points, '0');
    for (unsigned p = 0; p < points; ++p)
        if (test(p))
            out[p] = '1';
    return out;
}

void week_map_t::from_text(const std::string& text)
{
    if (text.size() > points)
        BUG_exception::raise("map length %u greater than %u limit", unsigned(text.size()), points);
    for (const char* word : {"+inf", "inf", "-inf", "+nan", "nan", "-nan"})
        if (strcasecmp(text.c_str(), word) == 0) {
            fill(true);
            return;
        }
    fill(false);
    for (unsigned i = 0; i < text.size(); ++i) {
        if (text[i] == '1')
            set(i);
        else if (text[i] != '0')
            BUG_exception::raise("invalid character %%%02x at position %u", unsigned(uint8_t(text[i])), i);
    }
}

rate_t make_rate(uint64_t b, uint32_t chunk_size, const week_map_t& map)
{
    const uint64_t c = chunk_size;
    rate_t r;
    r.bandwidth = b;
    r.unlimited = b == unlimited_bandwidth;
    r.map = map;
    r.interval = b > 10 * c ? 100 : b == 0 ? 0 : 1000 * c / b;
    r.tokens = r.interval <= 100 ? b / 10 : c;
    r.capacity = r.interval > 500 ? 2 * c : b == 0 ? 0 : r.tokens * 1000 / r.interval;
    return r;
}

rate_t make_rate(uint64_t b, uint32_t chunk_size)
{
    week_map_t all;
    all.fill(true);
    return make_rate(b, chunk_size, all);
}

const settings_t& settings()
{
    static const settings_t values{runtime::switches::flag("ZRVCSD_SHAPER_DEBUG"),
                                   uint32_t(runtime::switches::number("ZRVCSD_SHAPER_CHUNK_SIZE")),
                                   uint32_t(runtime::switches::number("ZRVCSD_SHAPER_CHUNK_WINDOW"))};
    return values;
}

}  // namespace network::proto::shaper
