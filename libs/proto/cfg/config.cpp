#include "proto/cfg/config.hpp"
#include "proto/cfg/config_limits.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <set>
#include <sstream>
#include <utility>

#include "proto/cmd/handler.hpp"
#include "proto/text/errors.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/ascii_case.hpp"
#include "runtime/text/consts.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/text/string_utils.hpp"

namespace network::proto::cfg {

bool debug = false;
bool pretty = false;

namespace {

using ::exceptions_namespace::BUG_exception;
using ::exceptions_namespace::parse_exception;
using ptree = boost::property_tree::ptree;
using runtime::lstr_t;

runtime::logging::handle_t debug_log()
{
    return debug ? runtime::logging::is_logged(runtime::logging::SS_P2CFG, runtime::logging::LL_DEBUG) : 0;
}

void require(bool ok, const char* expression)
{
    if (!ok)
        BUG_exception::raise("assertion failed: %s", expression);
}

std::string dequoted(const lstr_t& token)
{
    std::string out;
    runtime::quote::dequote(token, out);
    return out;
}

void append_quoted(std::string& out, const std::string& text) { runtime::quote(text.data(), text.size(), out); }

// Items of a list value: separated by commas and white space; a double quote
// opens an item that runs to the next double quote.
void split_list(const std::string& value, std::vector<std::string>& items)
{
    const lstr_t separators(",\x20\t\r\n\f\v", 7);
    size_t i = 0;
    while (i < value.size()) {
        if (separators.contains(value[i])) {
            ++i;
            continue;
        }
        if (value[i] == '"') {
            const size_t close = value.find('"', i + 1);
            const size_t end = close == std::string::npos ? value.size() : close;
            items.push_back(value.substr(i + 1, end - i - 1));
            i = close == std::string::npos ? value.size() : close + 1;
            continue;
        }
        size_t end = i;
        while (end < value.size() && !separators.contains(value[end]))
            ++end;
        items.push_back(value.substr(i, end - i));
        i = end;
    }
}

// The form of one value inside a list value.
std::string list_item(const std::string& value)
{
    lstr_t inner(value);
    inner.skip('"');
    inner.rskip('"');
    if (inner.empty() || inner.contains_any(runtime::consts::lstr_WS) ||
        inner.contains_any(runtime::consts::lstr_ini_metachars))
        return '"' + inner.to_string() + '"';
    return value;
}

// The JSON reader and the tree it builds recurse once per nesting level, so
// nesting is bounded before either sees the text; the server's trees are
// four levels deep.
constexpr int max_json_depth = 64;

void too_many_items()
{
    parse_exception::raise("configuration with more than %zu keys and values", max_config_items);
}

// The reader builds its own tree of every token before ours exists, so the
// tokens are counted first as well: keys and values of every type, arrays and
// objects; a number, true, false or null costs the reader as much as a string.
void check_json_shape(const lstr_t& text)
{
    static const lstr_t json_marks("\"[]{},:", 7);
    int depth = 0;
    bool in_string = false;
    bool in_literal = false;
    size_t tokens = 0;
    const auto count = [&] {
        if (++tokens > max_config_items)
            too_many_items();
    };
    for (size_t i = 0; i < text.len; ++i) {
        const char c = text.ptr[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // A run of other bytes is one number, true, false or null (or an error
        // the reader finds).
        const bool literal = !runtime::consts::lstr_WS.contains(c) && !json_marks.contains(c);
        if (literal && !in_literal)
            count();
        in_literal = literal;
        if (c == '"') {
            in_string = true;
            count();
        } else if (c == '[' || c == '{') {
            count();
            if (++depth > max_json_depth)
                parse_exception::raise("JSON nesting deeper than %d levels", max_json_depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Refuses a second `key` of a node; `what` names the kind of key.
void check_first(std::set<std::string, iless_t>& seen, const std::string& key, const char* what,
                 const std::string& owner)
{
    if (!seen.insert(key).second)
        parse_exception::raise("duplicate %s \"%.*s\" found in \"%.*s\"", what, static_cast<int>(key.size()),
                               key.data(), static_cast<int>(owner.size()), owner.data());
}

}  // namespace

bool secret_attribute(const std::string& name)
{
    const lstr_t n(name);
    return n.icontains(lstr_t("password")) || n.icontains(lstr_t("passwd")) || n.icontains(lstr_t("secret"));
}

bool iless_t::operator()(const std::string& a, const std::string& b) const { return lstr_t(a).iless(lstr_t(b)); }

void config_t::clear()
{
    roots_.clear();
    nodes_.clear();
}

node_t& config_t::node(const std::string& id) { return nodes_.try_emplace(id, id).first->second; }

const node_t* config_t::find(const std::string& id) const
{
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

void check_config_size(size_t size)
{
    if (size > max_config_text)
        parse_exception::raise("configuration of %zu bytes is longer than %zu bytes", size, max_config_text);
}

void config_t::parse(const lstr_t& text, int format)
{
    check_config_size(text.len);
    switch (format) {
    case 0:
    case 1:
        parse_key_value(text, format == 0);
        return;
    case 2:
        parse_json(text);
        return;
    default:
        BUG_exception::raise("unexpected config format #%d", format);
    }
}

void config_t::write(std::string& out, int format, bool mask_secrets) const
{
    if (format == 0 || format == 1)
        write_key_value(out, format == 0, mask_secrets);
    else if (format == 2)
        write_json(out, mask_secrets);
}

void config_t::parse_key_value(lstr_t text, bool lists)
{
    if (auto h = debug_log())
        runtime::logging::message(h, "Read as plain text key-value%s", lists ? "list" : "");
    node_t& only = node(std::string());
    size_t items = 0;
    text = text.trim();
    while (!text.empty()) {
        const std::string name = dequoted(text.next_token(runtime::consts::lstr_WS, false));
        text.skip_any(runtime::consts::lstr_WS);
        if (text.empty())
            parse_exception::raise("no value in key-value config");
        const std::string value = dequoted(text.next_token(runtime::consts::lstr_WS, false));
        text.skip_any(runtime::consts::lstr_WS);
        auto& values = only.attributes()[name];
        const size_t before = values.size();
        if (lists)
            split_list(value, values);
        else
            values.push_back(value);
        if ((items += 1 + values.size() - before) > max_config_items)
            too_many_items();
    }
    roots_.push_back(&only);
}

void config_t::write_key_value(std::string& out, bool lists, bool mask_secrets) const
{
    if (auto h = debug_log())
        runtime::logging::message(h, "Write as plain text key-value%s", lists ? "list" : "");
    if (roots_.empty())
        return;
    if (roots_.size() > 1)
        if (auto h = runtime::logging::is_logged(runtime::logging::SS_P2CFG, runtime::logging::LL_WARNING))
            runtime::logging::message(h, "Multiple config nodes cannot be used for old formats");
    const node_t& first = *roots_.front();
    if (!first.children().empty())
        if (auto h = runtime::logging::is_logged(runtime::logging::SS_P2CFG, runtime::logging::LL_WARNING))
            runtime::logging::message(h, "Configuration tree cannot be used for old formats");
    for (const auto& [name, stored] : first.attributes()) {
        const std::vector<std::string> hidden(stored.size(), "***");
        const auto& values = mask_secrets && secret_attribute(name) ? hidden : stored;
        if (!lists) {
            for (const std::string& value : values) {
                append_quoted(out, name);
                out += ' ';
                append_quoted(out, value);
                out += ' ';
            }
            continue;
        }
        std::string joined;
        for (const std::string& value : values) {
            if (!joined.empty())
                joined += ',';
            joined += list_item(value);
        }
        if (joined == "\"\"")
            joined.clear();
        append_quoted(out, name);
        out += ' ';
        append_quoted(out, joined);
        out += ' ';
    }
}

void config_t::parse_json(const lstr_t& text)
{
    if (auto h = debug_log())
        runtime::logging::message(h, "Read as %s", "JSON");
    clear();
    check_json_shape(text);
    ptree root;
    std::istringstream in(text.to_string());
    boost::property_tree::read_json(in, root);

    const ptree* master = nullptr;
    const ptree* slave = nullptr;
    for (const auto& [key, child] : root) {
        if (key == "mstr") {
            if (master)
                parse_exception::raise("duplicate master section");
            master = &child;
        } else if (key == "slav") {
            if (slave)
                parse_exception::raise("duplicate slave section");
            slave = &child;
        } else if (auto h = debug_log()) {
            runtime::logging::message(h, "Ignore unknown config section \"%.*s\"", static_cast<int>(key.size()),
                                      key.data());
        }
    }
    require(master && slave, "master && slave");

    // The text may give a node in several members of "slav" and a node its
    // attributes and children in several "attr" and "chld" members: they add
    // up, and each name and child id counts once per node over all of them,
    // so that the graph read is one that writes and reads back unchanged.
    struct seen_t {
        std::set<std::string, iless_t> attributes, children;
    };
    std::map<const node_t*, seen_t> seen;
    std::vector<std::pair<node_t*, std::string>> links;
    for (const auto& [id, body] : *slave) {
        node_t& current = node(id);
        seen_t& known = seen[&current];
        for (const auto& [section, content] : body) {
            if (section == "attr") {
                for (const auto& [name, list] : content) {
                    // An attribute list written as an array has unnamed members.
                    if (!name.empty())
                        check_first(known.attributes, name, "attribute", id);
                    auto& values = current.attributes()[name];
                    for (const auto& [index, value] : list) {
                        require(index.empty(), "arrays only expected as attribute list");
                        values.push_back(value.data());
                    }
                }
            } else if (section == "chld") {
                for (const auto& [index, child] : content) {
                    require(index.empty(), "arrays only expected as children list");
                    check_first(known.children, child.data(), "children", id);
                    links.emplace_back(&current, child.data());
                }
            } else if (auto h = debug_log()) {
                runtime::logging::message(h, "Ignore unknown config node section \"%.*s\"",
                                          static_cast<int>(section.size()), section.data());
            }
        }
    }
    for (const auto& [index, element] : *master) {
        require(index.empty(), "arrays only expected as master list");
        const auto it = nodes_.find(element.data());
        if (it == nodes_.end())
            parse_exception::raise("unable to found master node \"%s\" in slaves", element.data().c_str());
        roots_.push_back(&it->second);
    }
    for (const auto& [parent, child_id] : links) {
        const auto it = nodes_.find(child_id);
        if (it == nodes_.end())
            parse_exception::raise("unable to found child node \"%.*s\"", static_cast<int>(child_id.size()),
                                   child_id.data());
        parent->children().push_back(&it->second);
    }
}

void config_t::write_json(std::string& out, bool mask_secrets) const
{
    if (auto h = debug_log())
        runtime::logging::message(h, "Write as %s", "JSON");
    // Built in place: a subtree pushed whole would be copied at each level.
    ptree root;
    const auto child_of = [](ptree& parent, const std::string& key) -> ptree& {
        return parent.push_back(std::make_pair(key, ptree()))->second;
    };
    ptree& master = child_of(root, "mstr");
    ptree& slave = child_of(root, "slav");
    for (const node_t* top : roots_)
        master.push_back(std::make_pair(std::string(), ptree(top->id())));
    for (const auto& [id, current] : nodes_) {
        require(!current.id().empty(), "!node.id().empty() && \"node without ID cannot be serialized as JSON\"");
        // Keys are added as children, never as paths: ids may hold dots.
        ptree& body = child_of(slave, current.id());
        ptree* attributes = nullptr;
        for (const auto& [name, stored] : current.attributes()) {
            if (stored.empty())
                continue;
            if (!attributes)
                attributes = &child_of(body, "attr");
            const bool hidden = mask_secrets && secret_attribute(name);
            ptree& list = child_of(*attributes, name);
            for (const std::string& value : stored)
                list.push_back(std::make_pair(std::string(), ptree(hidden ? std::string("***") : value)));
        }
        if (!current.children().empty()) {
            ptree& children = child_of(body, "chld");
            for (const node_t* child : current.children())
                children.push_back(std::make_pair(std::string(), ptree(child->id())));
        }
    }
    std::ostringstream text;
    boost::property_tree::write_json(text, root, pretty);
    out += text.str();
}

void config_t::dump(const char* title) const
{
    const auto h = debug_log();
    if (!h)
        return;
    using runtime::logging::message;
    auto n = [](const std::string& s) { return static_cast<int>(s.size()); };
    message(h, "%s", title);
    message(h, "Nodes:");
    for (const node_t* root : roots_)
        message(h, "  %.*s", n(root->id()), root->id().data());
    message(h, "Links:");
    for (const auto& [id, current] : nodes_) {
        const size_t attributes = current.attributes().size();
        const size_t children = current.children().size();
        message(h, "  %.*s: %s attribute%s, %s child%s", n(id), id.data(), runtime::to_string(attributes).c_str(),
                runtime::plural_s(attributes == 1), runtime::to_string(children).c_str(),
                children == 1 ? "" : "ren");
        for (const auto& [name, stored] : current.attributes()) {
            const std::vector<std::string> hidden(stored.size(), "***");
            const auto& values = secret_attribute(name) ? hidden : stored;
            if (values.empty())
                message(h, "    '%.*s' -> no values", n(name), name.data());
            else if (values.size() == 1 && values[0].empty())
                message(h, "    '%.*s' -> empty value", n(name), name.data());
            else if (values.size() == 1)
                message(h, "    '%.*s' -> '%.*s'", n(name), name.data(), n(values[0]), values[0].data());
            else
                for (size_t i = 0; i < values.size(); ++i) {
                    if (values[i].empty())
                        message(h, "    '%.*s'.%d -> empty value", n(name), name.data(), static_cast<int>(i));
                    else
                        message(h, "    '%.*s'.%d -> '%.*s'", n(name), name.data(), static_cast<int>(i),
                                n(values[i]), values[i].data());
                }
        }
        for (const node_t* child : current.children())
            message(h, "    %.*s", n(child->id()), child->id().data());
    }
}

appcontrol_args_t appcontrol_args_t::from_params(const lstr_t& params)
{
    using cmd::handler::base_impl;
    const std::vector<std::string> values = base_impl::split_params(params, true);
    base_impl::check_param_count_zu(4, values.size(), "APPCONTROL:Arguments", 0);
    auto number = [](const std::string& text, const char* field) -> uint32_t {
        try {
            return static_cast<uint32_t>(runtime::numbers::parse(lstr_t(text), 0, typeid(uint32_t)));
        } catch (const ::exceptions_namespace::number_format_exception::shell& e) {
            network::proto::exceptions_namespace::text_protocol_error::raise_because(
                e, "invalid %s in command %s", field, "APPCONTROL");
        }
    };
    appcontrol_args_t args;
    args.Flags = number(values[0], "Flags");
    args.FileMasks = number(values[1], "FileMasks");
    const uint32_t bits = number(values[2], "UseHashes");
    for (int i = 0; i < 3; ++i)
        args.UseHashes[i] = (bits >> i) & 1;
    args.text = values[3];
    return args;
}

std::string appcontrol_args_t::to_string() const
{
    const unsigned bits = (UseHashes[0] ? 1u : 0u) | (UseHashes[1] ? 2u : 0u) | (UseHashes[2] ? 4u : 0u);
    std::string out = runtime::to_string(Flags) + ' ' + runtime::to_string(FileMasks) + ' ' +
                      runtime::to_string(bits) + ' ';
    append_quoted(out, text);
    return out;
}

}  // namespace network::proto::cfg
