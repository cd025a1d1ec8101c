#pragma once
// Configuration trees exchanged with the server: named nodes with
// multi-valued attributes and ordered children, plus an ordered list of root
// ("master") nodes. Text forms: 0 key-value with list values, 1 key-value with
// plain values (one node without children), 2 the tree as JSON. Ids and
// attribute names compare without regard to ASCII case.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace network::proto::cfg {

// Switches read once at start: ZRVCSD_PROTO_CFG_DEBUG, ZRVCSD_PROTO_CFG_PRETTY.
extern bool debug;
extern bool pretty;

// Attributes whose values are credentials: their values never reach a log.
bool secret_attribute(const std::string& name);

struct iless_t {
    bool operator()(const std::string& a, const std::string& b) const;
};

class node_t {
public:
    using attributes_t = std::map<std::string, std::vector<std::string>, iless_t>;

    explicit node_t(std::string id) : id_(std::move(id)) {}
    const std::string& id() const { return id_; }
    attributes_t& attributes() { return attributes_; }
    const attributes_t& attributes() const { return attributes_; }
    std::vector<node_t*>& children() { return children_; }
    const std::vector<node_t*>& children() const { return children_; }

private:
    std::string id_;
    attributes_t attributes_;
    std::vector<node_t*> children_;
};

class config_t {
public:
    using nodes_t = std::map<std::string, node_t, iless_t>;

    config_t() = default;
    // Children and roots point into `nodes`: copies would dangle.
    config_t(const config_t&) = delete;
    config_t& operator=(const config_t&) = delete;
    config_t(config_t&&) = default;
    config_t& operator=(config_t&&) = default;

    // Formats 0 and 1 add their one node (parse into an empty config); format
    // 2 clears the graph first. Raises parse_exception on bad content.
    void parse(const runtime::lstr_t& text, int format);
    // Appends the text form; an unknown format writes nothing. With
    // `mask_secrets` (for logs) credential values read "***".
    void write(std::string& out, int format, bool mask_secrets = false) const;
    // Logs the graph at DEBUG on "TextProtocol/Config" when debugging is on.
    void dump(const char* title) const;

    void clear();
    // The node of `id`, made when missing.
    node_t& node(const std::string& id);
    const node_t* find(const std::string& id) const;
    void add_root(node_t& node) { roots_.push_back(&node); }

    const std::list<node_t*>& roots() const { return roots_; }
    const nodes_t& nodes() const { return nodes_; }

private:
    void parse_key_value(runtime::lstr_t text, bool lists);
    void parse_json(const runtime::lstr_t& text);
    void write_key_value(std::string& out, bool lists, bool mask_secrets) const;
    void write_json(std::string& out, bool mask_secrets) const;

    std::list<node_t*> roots_;
    nodes_t nodes_;
};

// The four parameters of the APPCONTROL generation order.
struct appcontrol_args_t {
    uint32_t Flags = 0;
    uint32_t FileMasks = 0;
    bool UseHashes[3] = {};  // bits 0, 1, 2 of the wire number
    std::string text;

    // Raises text_protocol_error on a wrong count or an unreadable number.
    static appcontrol_args_t from_params(const runtime::lstr_t& params);
    std::string to_string() const;
};

}  // namespace network::proto::cfg
