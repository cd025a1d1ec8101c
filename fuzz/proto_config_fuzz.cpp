// Configuration trees on arbitrary text in the three forms (first byte picks
// the form): a parse error, or a graph whose written form parses back to the
// same graph and writes the same text again. Graphs a form cannot carry are
// skipped (see carried).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "proto/cfg/config.hpp"

namespace {

using network::proto::cfg::config_t;

// What the forms cannot carry: an attribute without values is not written
// by the key-value plain form nor by the tree form, and the list form writes
// it as it writes one empty value; the list form has no escape for a double
// quote inside a value.
bool carried(const config_t& config, int format)
{
    if (format != 0)
        return true;
    for (const auto& [id, node] : config.nodes())
        for (const auto& [name, values] : node.attributes())
            for (const auto& value : values)
                if (value.find('"') != std::string::npos)
                    return false;
    return true;
}

bool one_empty(const std::vector<std::string>& values) { return values.size() == 1 && values[0].empty(); }

// The graph as text: roots, then per node its attributes with their values
// and its children, with an attribute that holds no value (or, in the list
// form, only one empty value) left out.
std::string graph(const config_t& config, int format)
{
    std::string out = "roots";
    for (const auto* root : config.roots())
        out += " <" + root->id() + ">";
    for (const auto& [id, node] : config.nodes()) {
        out += "\nnode <" + id + ">";
        for (const auto& [name, values] : node.attributes()) {
            if (values.empty() || (format == 0 && one_empty(values)))
                continue;
            out += "\n  <" + name + ">";
            for (const auto& value : values)
                out += " <" + value + ">";
        }
        for (const auto* child : node.children())
            out += "\n  child <" + child->id() + ">";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int format = data[0] % 3;
    const runtime::lstr_t text(reinterpret_cast<const char*>(data + 1), size - 1);
    config_t config;
    try {
        config.parse(text, format);
    } catch (const std::exception&) {
        return 0;
    }
    if (!carried(config, format))
        return 0;
    std::string once, twice;
    try {
        config.write(once, format);
    } catch (const std::exception&) {
        return 0;  // a node without an id cannot be written as JSON
    }
    config_t again;
    again.parse(runtime::lstr_t(once), format);
    again.write(twice, format);
    if (graph(again, format) != graph(config, format) || once != twice)
        __builtin_trap();
    return 0;
}
