#pragma once
// Typed reading of the first node of a server configuration tree, and the
// working set that collects keys per server component and becomes one tree
// per component. Keys compare without regard to case; a key with no value
// reads as absent. Short-lived locals of one call on the io thread.

#include <list>
#include <map>
#include <string>

#include "proto/cfg/config.hpp"

namespace qe::conf {

// Refers to the tree, which must outlive it; never changes it.
class config_reader_t {
public:
    explicit config_reader_t(const network::proto::cfg::config_t& config);
    config_reader_t(const config_reader_t&) = delete;
    config_reader_t& operator=(const config_reader_t&) = delete;

    const network::proto::cfg::node_t::attributes_t& values() const { return node_->attributes(); }
    bool empty() const { return node_->attributes().empty(); }
    bool has(const std::string& key) const { return first(key) != nullptr; }

    // Each get fills `out` from the key's first value (the list form: all
    // values) and gives true; false with `out` untouched when the key is
    // absent or has no value.
    bool get(const std::string& key, std::string& out) const;
    // True only for exactly "1".
    bool get(const std::string& key, bool& out) const;
    // Decimal, range-checked: "-1" or a value beyond 64 bits raises the
    // runtime's number_format_exception, never wraps.
    bool get(const std::string& key, unsigned long long& out) const;
    bool get(const std::string& key, std::list<std::string>& out) const;
    // Appends every value with its %-quoting removed; a malformed value
    // raises the dequoting error after the values before it were appended.
    bool get_dequoted(const std::string& key, std::list<std::string>& out) const;

private:
    const std::vector<std::string>* first(const std::string& key) const;

    network::proto::cfg::node_t own_;
    const std::list<network::proto::cfg::node_t*>& order_;
    const network::proto::cfg::node_t* node_;
};

class component_configs_t {
public:
    // `name` names every node made (the converter passes the station id).
    explicit component_configs_t(const std::string& name) : name(name) {}

    // Replaces the key's earlier values in the component's node.
    void set(unsigned component, const std::string& key, const std::list<std::string>& values);
    // One single-node tree per component, ascending by number.
    std::map<unsigned, network::proto::cfg::config_t> to_config_map() const;

private:
    std::string name;
    std::map<unsigned, network::proto::cfg::node_t> nodes;
};

}  // namespace qe::conf
