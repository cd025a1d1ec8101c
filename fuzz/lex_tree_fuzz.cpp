// Configuration trees. The first byte picks the input form:
// - even: the rest builds a nested map (depth at most 6) from a byte stream,
//   names distinct at each level; map -> LexMap -> map must give it back;
// - odd: the rest is a LexMap in wire form (nesting at most 16); the tree
//   read from it must survive tree -> LexMap -> tree.

#include "frame/ini/lex_tree.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class bytes_t {
public:
    bytes_t(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t next() { return p_ < end_ ? *p_++ : 0; }
    std::string text()
    {
        std::string out;
        for (size_t n = next() % 6; n && !empty(); --n)
            out += static_cast<char>(next());
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

cf_lex_map_t build(bytes_t& in, int depth)
{
    cf_lex_map_t map;
    for (size_t n = in.next() % 5; n && !in.empty(); --n) {
        const std::string name = in.text();
        if (cf_lex_find(map, name))
            continue;
        cf_lex_node_t node;
        const uint8_t kind = in.next();
        if (kind & 1) {
            auto& values = node.values_or_create();
            for (size_t v = (kind >> 2) % 4; v; --v)
                values.push_back(in.text());
        }
        if ((kind & 2) && depth < 6)
            node.children_or_create() = build(in, depth + 1);
        map.push_back({name, std::move(node)});
    }
    return map;
}

cf_lex_map_t through_proto(const cf_lex_map_t& map)
{
    zv::LexMap message;
    cf_lex_to_proto(map, &message);
    return cf_lex_from_proto(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    cf_lex_map_t tree;
    if (data[0] % 2 == 0) {
        bytes_t in(data + 1, size - 1);
        tree = build(in, 0);
    } else {
        google::protobuf::io::CodedInputStream stream(data + 1, static_cast<int>(size - 1));
        stream.SetRecursionLimit(16);
        zv::LexMap message;
        if (!message.MergePartialFromCodedStream(&stream) || !message.IsInitialized())
            return 0;
        tree = cf_lex_from_proto(message);
    }
    if (!cf_lex_equal(through_proto(tree), tree)) {
        std::fprintf(stderr, "tree differs after LexMap\n");
        std::abort();
    }
    return 0;
}
