#pragma once
// Lookups in typed configuration maps and the three ways of combining two:
// merge (a source option without data removes the target's data), overlay
// (never removes) and subtract (empties what the source sets). Keys compare
// exactly; of several options with one key the first counts, except where a
// lookup also asks for the kind of data. Dotted paths skip empty segments.
// Returned pointers point into the map and live until it changes.

#include <string>

#include "schemas/lexmap.pb.h"

namespace qe::conf {

const zv::LexOption* find_option(const std::string& key, const zv::LexMap& map);
// The map of the first option of `key` that holds a map.
zv::LexMap* find_submap(const std::string& key, zv::LexMap& map);
// `map` itself for a path without segments.
zv::LexMap* find_map_at_path(const std::string& path, zv::LexMap& map);
// The value of the first option of the last segment's key that holds a value.
zv::LexValue* find_value_at_path(const std::string& path, zv::LexMap& map);
// The first option of `key`, else a new option without data at the end.
zv::LexOption& find_or_add_option(const std::string& key, zv::LexMap& map);

// True when `target` changed; adding an option without data is no change.
bool merge_map(const zv::LexMap& source, zv::LexMap& target);
void overlay_map(const zv::LexMap& source, zv::LexMap& target);
// Empties (never removes) the target's values that the source also sets.
void subtract_map(const zv::LexMap& source, zv::LexMap& target);

}  // namespace qe::conf
