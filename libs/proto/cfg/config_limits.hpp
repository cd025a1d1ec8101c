#pragma once
// Bounds of a configuration tree read from the server, far above any real
// configuration: a text within them builds a tree of a few times its size
// in memory and is read in a fraction of a second.

#include <cstddef>

namespace network::proto::cfg {

// Bytes of one configuration text.
inline constexpr size_t max_config_text = 4u << 20;
// Keys and values of one configuration text (JSON: its tokens: keys, values
// of every type, arrays and objects).
inline constexpr size_t max_config_items = 100000;

// Raises parse_exception for a text of `size` bytes beyond max_config_text,
// so that a command can refuse one before its body is received.
void check_config_size(size_t size);

}  // namespace network::proto::cfg
