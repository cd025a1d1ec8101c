#include "schemas/support/install_paths.hpp"

#include <filesystem>

namespace zv {

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> path_below(std::string_view directory, std::string_view name) {
  namespace fs = std::filesystem;
  if (!is_single_path_component(name) || directory.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path root = fs::path(directory).lexically_normal();
  if (!root.is_absolute()) return std::nullopt;
  if (!root.has_filename() && root != root.root_path()) root = root.parent_path();  // trailing "/"
  const fs::path joined = (root / fs::path(name)).lexically_normal();
  if (joined.parent_path() != root || joined.filename() != fs::path(name)) return std::nullopt;
  return joined.string();
}

std::optional<InstallItem> install_item(std::string_view cache_directory, std::string_view downloaded_name,
                                        std::string_view component_directory, std::string_view installed_name) {
  auto source = path_below(cache_directory, downloaded_name);
  auto destination = path_below(component_directory, installed_name);
  if (!source || !destination) return std::nullopt;
  InstallItem item;
  item.set_source(std::move(*source));
  item.set_destination(std::move(*destination));
  return item;
}

}  // namespace zv
