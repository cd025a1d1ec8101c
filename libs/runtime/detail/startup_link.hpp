#pragma once
// Defined beside the runtime's static start-up; every unit that needs the
// start-up's objects refers to it, so that the start-up is linked into each
// program from the archive.

namespace runtime::detail {
extern const int runtime_settings_anchor;
[[gnu::used]] static const int* const runtime_settings_link = &runtime_settings_anchor;
}  // namespace runtime::detail
