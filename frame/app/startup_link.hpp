#pragma once
// The frame's program-wide objects (cache keys, component and rights names,
// start-up switches) are built before main by units that the program need not
// name. A program that includes this header keeps those units from the
// frame's archive, as the agent does.

namespace frame_startup {
extern const int cache_keys_anchor;
extern const int component_names_anchor;
extern const int rights_names_anchor;
extern const int switches_anchor;
[[gnu::used]] static const int* const startup_links[] = {&cache_keys_anchor, &component_names_anchor,
                                                         &rights_names_anchor, &switches_anchor};
}  // namespace frame_startup
