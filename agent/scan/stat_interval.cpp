#include "agent/scan/stat_interval.hpp"

#include "frame/log/agent_log.hpp"
#include "runtime/time/time_units.hpp"

#include <algorithm>
#include <charconv>

namespace qe::stat {

uint64_t stat_interval_minutes(const std::string& text)
{
    if (text.empty())
        return default_stat_interval_minutes;
    uint64_t minutes = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, minutes);
    if (ec == std::errc::result_out_of_range && end == last)
        return longest_stat_interval_minutes;
    if (ec != std::errc() || end != last) {
        cf_log(cf_log_t::Warning, "Invalid statistics interval \"" + text + "\", using " +
                                      std::to_string(default_stat_interval_minutes) + " minutes");
        return default_stat_interval_minutes;
    }
    return std::clamp<uint64_t>(minutes, 1, longest_stat_interval_minutes);
}

int64_t stat_interval_ticks(const std::string& text)
{
    return int64_t(stat_interval_minutes(text)) * runtime::time::ticks_per_minute;
}

}  // namespace qe::stat
