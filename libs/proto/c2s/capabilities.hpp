#pragma once
// The capability names a server announces in PROTOCOL (sorted, unique), with
// a lock of its own; names starting with NO switch a feature off.

#include <set>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::c2s {

class capabilities_t {
public:
    capabilities_t() = default;
    capabilities_t(const capabilities_t& other);
    capabilities_t& operator=(const capabilities_t& other);

    // Replaces the set by the non-empty pieces of `text` between commas.
    void assign(const runtime::lstr_t& text);
    // Whether the name was new.
    bool add(const std::string& name);
    bool contains(const std::string& name) const;
    bool has(const char* name) const { return contains(name); }
    bool empty() const;
    // The names joined by ",".
    std::string to_string() const;

private:
    mutable runtime::syncers::spinlock lock_;
    std::set<std::string> names_;
};

}  // namespace network::proto::c2s
