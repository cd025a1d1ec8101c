#pragma once
// The section names of the product's components. The row order is part of
// the table: look-ups take the first matching row.

#include "schemas/application.pb.h"

#include <string>
#include <utility>
#include <vector>

using component_names_t = std::vector<std::pair<zv::Application, std::string>>;

extern const component_names_t component_names;

namespace qe::utils {

// The name of the first row with `id`; false (and `name` untouched) without one.
bool get_component_name(zv::Application id, std::string& name);
// The identifier of the first row whose name equals `name` exactly.
bool get_component_id(const std::string& name, zv::Application& id);

}  // namespace qe::utils
