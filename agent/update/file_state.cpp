#include "agent/update/file_state.hpp"

#include <climits>
#include <map>
#include <string_view>

namespace qe::update {

std::vector<file_state_t> from_offer(const std::vector<network::proto::a2s::file_state_t>& files)
{
    std::vector<file_state_t> out;
    out.reserve(files.size());
    for (const auto& f : files)
        out.push_back({f.first, f.number, f.second});
    return out;
}

std::string last_component(const std::string& name)
{
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> offer_fault(const std::vector<file_state_t>& files)
{
    std::map<std::string, const std::string*> cache_names, destinations;
    for (const auto& f : files) {
        const std::string last = last_component(f.name);
        if (f.name.size() >= PATH_MAX || last.size() > NAME_MAX)
            return "an offered file name is longer than a file system allows (" + std::to_string(f.name.size()) +
                   " bytes)";
        const auto [cached, added] = cache_names.emplace(last, &f.name);
        if (!added)
            return "offered files \"" + *cached->second + "\" and \"" + f.name + "\" have one cache name";
        // "d.vdb.lzma" unpacks to the place of "d.vdb": both in one offer
        // would be installed over each other.
        std::string_view key = last;
        if (key.ends_with(".lzma"))
            key.remove_suffix(std::string_view(".lzma").size());
        const auto [placed, fresh] = destinations.emplace(std::string(key), &f.name);
        if (!fresh)
            return "offered files \"" + *placed->second + "\" and \"" + f.name + "\" have one destination";
    }
    return std::nullopt;
}

}  // namespace qe::update
