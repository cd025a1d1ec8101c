#pragma once
// Paths of install items built from file names that update lists give.

#include "schemas/install.pb.h"

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Whether `name` is one path component: not empty, not "." or "..", and
// without "/" or NUL.
bool is_single_path_component(std::string_view name);

// The absolute `directory` joined with `name`; nullopt when `directory` is not
// absolute, `name` is not a single path component, or the joined path does not
// stay directly below `directory`.
std::optional<std::string> path_below(std::string_view directory, std::string_view name);

// The item placing the downloaded file `downloaded_name` of the update cache
// `cache_directory` as `installed_name` in `component_directory`; nullopt when
// either name is refused by path_below.
std::optional<InstallItem> install_item(std::string_view cache_directory, std::string_view downloaded_name,
                                        std::string_view component_directory, std::string_view installed_name);

}  // namespace zv
