#pragma once
// The statistics report period from the enterprise configuration's text, in
// minutes: empty gives 60; a text that is no unsigned decimal number gives 60
// with a Warning; the result lies within [1 minute, 1 week] (0 would spin the
// report timer, a huge value would overflow it).

#include <cstdint>
#include <string>

namespace qe::stat {

inline constexpr uint64_t default_stat_interval_minutes = 60;
inline constexpr uint64_t longest_stat_interval_minutes = 7 * 24 * 60;

uint64_t stat_interval_minutes(const std::string& text);
// The same in timer ticks.
int64_t stat_interval_ticks(const std::string& text);

}  // namespace qe::stat
