#pragma once
// Defined beside the library's start-up object; every unit that needs the
// library's process-wide objects includes this, so that the start-up object is
// linked into each program from the archive.

namespace network::proto::detail {
extern const int startup_anchor;
[[gnu::used]] static const int* const startup_link = &startup_anchor;
}  // namespace network::proto::detail
