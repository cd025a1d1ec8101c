#include "agent/conf/typed_map.hpp"

#include <utility>
#include <vector>

#include "frame/app/proto_utils.hpp"
#include "runtime/text/lstr.hpp"

namespace qe::conf {

namespace {

// Empty segments (a leading, trailing or doubled dot) are left out.
std::vector<runtime::lstr_t> path_segments(const std::string& path)
{
    std::vector<runtime::lstr_t> out;
    runtime::lstr_t(path).split(out, runtime::lstr_t(".", 1), true);
    return out;
}

bool merge_option(const zv::LexOption& source, zv::LexOption& target)
{
    switch (source.data_case()) {
    case zv::LexOption::kValue:
        if (target.has_value() && cf_proto_equal(source.value(), target.value()))
            return false;
        target.mutable_value()->CopyFrom(source.value());
        return true;
    case zv::LexOption::kMap:
        if (target.has_map())
            return merge_map(source.map(), *target.mutable_map());
        target.mutable_map()->CopyFrom(source.map());
        return true;
    case zv::LexOption::DATA_NOT_SET:
        if (target.data_case() == zv::LexOption::DATA_NOT_SET)
            return false;
        target.clear_data();
        return true;
    }
    return false;
}

}  // namespace

const zv::LexOption* find_option(const std::string& key, const zv::LexMap& map)
{
    for (const auto& option : map.option())
        if (option.key() == key)
            return &option;
    return nullptr;
}

zv::LexMap* find_submap(const std::string& key, zv::LexMap& map)
{
    for (auto& option : *map.mutable_option())
        if (option.key() == key && option.has_map())
            return option.mutable_map();
    return nullptr;
}

zv::LexMap* find_map_at_path(const std::string& path, zv::LexMap& map)
{
    zv::LexMap* at = &map;
    for (const auto& segment : path_segments(path))
        if (!(at = find_submap(segment.to_string(), *at)))
            return nullptr;
    return at;
}

zv::LexValue* find_value_at_path(const std::string& path, zv::LexMap& map)
{
    const auto segments = path_segments(path);
    if (segments.empty())
        return nullptr;
    zv::LexMap* at = &map;
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        if (!(at = find_submap(segments[i].to_string(), *at)))
            return nullptr;
    const std::string last = segments.back().to_string();
    for (auto& option : *at->mutable_option())
        if (option.key() == last && option.has_value())
            return option.mutable_value();
    return nullptr;
}

zv::LexOption& find_or_add_option(const std::string& key, zv::LexMap& map)
{
    if (auto* found = find_option(key, std::as_const(map)))
        return const_cast<zv::LexOption&>(*found);  // an option of `map`, which the caller may change
    zv::LexOption& added = *map.add_option();
    added.set_key(key);
    return added;
}

bool merge_map(const zv::LexMap& source, zv::LexMap& target)
{
    bool changed = false;
    for (const auto& option : source.option())
        changed |= merge_option(option, find_or_add_option(option.key(), target));
    return changed;
}

void overlay_map(const zv::LexMap& source, zv::LexMap& target)
{
    for (const auto& option : source.option()) {
        if (option.data_case() == zv::LexOption::DATA_NOT_SET)
            continue;
        zv::LexOption& to = find_or_add_option(option.key(), target);
        if (option.has_value())
            to.mutable_value()->CopyFrom(option.value());
        else
            overlay_map(option.map(), *to.mutable_map());
    }
}

void subtract_map(const zv::LexMap& source, zv::LexMap& target)
{
    for (const auto& option : source.option()) {
        auto* to = const_cast<zv::LexOption*>(find_option(option.key(), std::as_const(target)));
        if (!to)
            continue;
        if (option.has_value()) {
            if (to->has_value())
                to->clear_data();
        } else if (option.has_map()) {
            subtract_map(option.map(), *to->mutable_map());
        }
    }
}

}  // namespace qe::conf
