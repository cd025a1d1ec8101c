#include "proto/c2s/capabilities.hpp"

namespace network::proto::c2s {

using guard_t = runtime::syncers::spinlock::guard_t;

capabilities_t::capabilities_t(const capabilities_t& other)
{
    guard_t guard(other.lock_);
    names_ = other.names_;
}

capabilities_t& capabilities_t::operator=(const capabilities_t& other)
{
    if (this != &other) {
        std::set<std::string> copy;
        {
            guard_t guard(other.lock_);
            copy = other.names_;
        }
        guard_t guard(lock_);
        names_.swap(copy);
    }
    return *this;
}

void capabilities_t::assign(const runtime::lstr_t& text)
{
    guard_t guard(lock_);
    names_.clear();
    runtime::lstr_t rest = text;
    while (!rest.empty()) {
        const runtime::lstr_t piece = rest.cut(',', false);
        if (!piece.empty())
            names_.insert(piece.to_string());
    }
}

bool capabilities_t::add(const std::string& name)
{
    guard_t guard(lock_);
    return names_.insert(name).second;
}

bool capabilities_t::contains(const std::string& name) const
{
    guard_t guard(lock_);
    return names_.count(name) != 0;
}

bool capabilities_t::empty() const
{
    guard_t guard(lock_);
    return names_.empty();
}

std::string capabilities_t::to_string() const
{
    guard_t guard(lock_);
    std::string out;
    for (const auto& name : names_) {
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

}  // namespace network::proto::c2s
