#pragma once
// Process-wide text constants (white space is in lstr.hpp, the path parts
// "." and ".." in path_parts.hpp, the log level tags in logging.hpp).

#include "runtime/text/lstr.hpp"

namespace runtime::consts {

// Characters that force quoting in configuration-tree texts.
inline constexpr lstr_t lstr_ini_metachars{"*,;#@$%^()-+{}[]'?<>`~=|", 24};
// The MD5 digest of empty input, lower-case hex.
inline constexpr lstr_t lstr_empty_md5{"d41d8cd98f00b204e9800998ecf8427e", 32};
inline constexpr lstr_t lstr_true{"true", 4};
inline constexpr lstr_t lstr_false{"false", 5};
inline constexpr lstr_t lstr_CRLF{"\r\n", 2};
inline constexpr lstr_t lstr_triple_quote{"\"\"\"", 3};

}  // namespace runtime::consts
