#include "agent/update/file_state.hpp"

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

std::string quoted_path(const std::string& path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

}  // namespace qe::update
