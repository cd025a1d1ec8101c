#include "frame/ini/lex_tree.hpp"

#include "frame/log/agent_log.hpp"
#include "frame/values/proxy_value.hpp"

#include <cctype>

cf_lex_node_t::cf_lex_node_t() = default;
cf_lex_node_t::~cf_lex_node_t() = default;
cf_lex_node_t::cf_lex_node_t(cf_lex_node_t&&) noexcept = default;
cf_lex_node_t& cf_lex_node_t::operator=(cf_lex_node_t&&) noexcept = default;

cf_lex_node_t::cf_lex_node_t(const cf_lex_node_t& other)
    : values(other.values ? std::make_unique<std::vector<std::string>>(*other.values) : nullptr),
      children(other.children ? std::make_unique<cf_lex_map_t>(*other.children) : nullptr)
{
}

cf_lex_node_t& cf_lex_node_t::operator=(const cf_lex_node_t& other)
{
    if (this != &other)
        *this = cf_lex_node_t(other);
    return *this;
}

std::vector<std::string>& cf_lex_node_t::values_or_create()
{
    if (!values)
        values = std::make_unique<std::vector<std::string>>();
    return *values;
}

cf_lex_map_t& cf_lex_node_t::children_or_create()
{
    if (!children)
        children = std::make_unique<cf_lex_map_t>();
    return *children;
}

namespace {

unsigned char lower(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool cf_lex_name_equal(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '_')
            ++i;
        while (j < b.size() && b[j] == '_')
            ++j;
        if (i == a.size() || j == b.size())
            return i == a.size() && j == b.size();
        if (lower(a[i++]) != lower(b[j++]))
            return false;
    }
}

bool cf_lex_is_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

std::string cf_lex_name_key(const std::string& name)
{
    std::string key;
    key.reserve(name.size());
    for (char c : name)
        if (c != '_')
            key += static_cast<char>(lower(c));
    return key;
}

std::string cf_lex_name_camel(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    bool capital = true;
    for (char c : name) {
        if (capital) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            capital = false;
        } else if (c == '_') {
            capital = true;
        } else {
            out += c;
        }
    }
    return out;
}

const cf_lex_node_t* cf_lex_find(const cf_lex_map_t& map, const std::string& name)
{
    for (const auto& entry : map)
        if (cf_lex_name_equal(entry.name, name))
            return &entry.node;
    return nullptr;
}

cf_lex_node_t* cf_lex_find(cf_lex_map_t& map, const std::string& name)
{
    return const_cast<cf_lex_node_t*>(cf_lex_find(static_cast<const cf_lex_map_t&>(map), name));
}

cf_lex_node_t& cf_lex_get_or_add(cf_lex_map_t& map, const std::string& name)
{
    if (cf_lex_node_t* node = cf_lex_find(map, name))
        return *node;
    map.push_back({name, {}});
    return map.back().node;
}

void cf_lex_erase(cf_lex_map_t& map, const std::string& name)
{
    std::erase_if(map, [&](const cf_lex_entry_t& entry) { return cf_lex_name_equal(entry.name, name); });
}

std::vector<std::string> cf_lex_names(const cf_lex_map_t& map)
{
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const auto& entry : map)
        names.push_back(entry.name);
    return names;
}

namespace {

template <class T>
bool both_unset_or_equal(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b, bool (*equal)(const T&, const T&))
{
    if (!a || !b)
        return !a && !b;
    return equal(*a, *b);
}

bool values_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

}  // namespace

bool cf_lex_equal(const cf_lex_map_t& a, const cf_lex_map_t& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!cf_lex_name_equal(a[i].name, b[i].name) ||
            !both_unset_or_equal(a[i].node.values, b[i].node.values, values_equal) ||
            !both_unset_or_equal(a[i].node.children, b[i].node.children, cf_lex_equal))
            return false;
    }
    return true;
}

namespace {

void add_values(cf_lex_node_t& node, const zv::LexValue& value)
{
    auto& values = node.values_or_create();
    values.insert(values.end(), value.item().begin(), value.item().end());
}

}  // namespace

void cf_lex_merge_from_proto(cf_lex_map_t& map, const zv::LexMap& message)
{
    map.clear();
    for (const zv::LexOption& option : message.option()) {
        cf_lex_node_t& node = cf_lex_get_or_add(map, option.key());
        if (option.has_value())
            add_values(node, option.value());
        if (option.has_map())
            cf_lex_merge_from_proto(node.children_or_create(), option.map());
    }
}

cf_lex_map_t cf_lex_from_proto(const zv::LexMap& message)
{
    cf_lex_map_t map;
    cf_lex_merge_from_proto(map, message);
    return map;
}

cf_lex_node_t cf_lex_node_from_proto(const zv::LexOption& option)
{
    cf_lex_node_t node;
    if (option.has_value())
        add_values(node, option.value());
    if (option.has_map())
        cf_lex_merge_from_proto(node.children_or_create(), option.map());
    return node;
}

void cf_lex_to_proto(const cf_lex_map_t& map, zv::LexMap* message)
{
    for (const auto& entry : map) {
        const cf_lex_node_t& node = entry.node;
        zv::LexOption* option = message->add_option();
        option->set_key(entry.name);
        if (node.values) {
            auto* value = option->mutable_value();
            for (const auto& item : *node.values)
                value->add_item(item);
            if (node.children) {
                option = message->add_option();
                option->set_key(entry.name);
            }
        }
        if (node.children)
            cf_lex_to_proto(*node.children, option->mutable_map());
    }
}

namespace {

// Splits at every "."; empty parts count.
std::vector<std::string> dotted_parts(const std::string& name)
{
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

}  // namespace

cf_lex_map_t cf_ini_to_tree(const cf_ini_slices_t& document)
{
    cf_lex_map_t root;
    cf_lex_map_t* current = nullptr;
    for (const auto& slice : document) {
        if (const auto* section = dynamic_cast<const cf_ini_section_t*>(slice.get())) {
            current = &root;
            for (const std::string& part : dotted_parts(section->name))
                current = &cf_lex_get_or_add(*current, part).children_or_create();
        } else if (const auto* option = dynamic_cast<const cf_ini_option_t*>(slice.get())) {
            if (!current)
                continue;
            auto& values = cf_lex_get_or_add(*current, option->key).values_or_create();
            values.insert(values.end(), option->values.begin(), option->values.end());
        }
    }
    return root;
}

bool cf_lex_secret_name(const std::string& name)
{
    static const char* const words[] = {"password", "passwd", "passphrase", "pwd", "secret", "token",
                                        "credential", "privatekey", "apikey"};
    const std::string key = cf_lex_name_key(name);
    for (const char* word : words)
        if (key.find(word) != std::string::npos)
            return true;
    return false;
}

namespace {

bool secret_path(const std::string& path)
{
    for (const std::string& part : dotted_parts(path))
        if (cf_lex_secret_name(part))
            return true;
    return false;
}

}  // namespace

void cf_lex_log(int level, const std::string& prefix, const cf_lex_map_t& map)
{
    if (!cf_log_enabled(level))
        return;
    if (map.empty()) {
        cf_log(level, prefix + "<empty map>");
        return;
    }
    for (const auto& entry : map)
        cf_lex_log_entry(level, prefix + entry.name, entry);
}

void cf_lex_log_entry(int level, const std::string& path, const cf_lex_entry_t& entry)
{
    if (!cf_log_enabled(level))
        return;
    const cf_lex_node_t& node = entry.node;
    if (node.values) {
        if (node.values->empty())
            cf_log(level, path + " = <empty list>");
        const bool secret = secret_path(path);
        for (const std::string& value : *node.values)
            cf_log(level, path + " = \"" + (secret ? "***" : cf_mask_url_passwords(value)) + "\"");
    }
    if (node.children) {
        if (node.children->empty())
            cf_log(level, path + " = <empty map>");
        else
            cf_lex_log(level, path + ".", *node.children);
    }
    if (!node.values && !node.children)
        cf_log(level, path + " = <nil>");
}
