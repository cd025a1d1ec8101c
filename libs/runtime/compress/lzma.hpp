#pragma once
// Whole-buffer, string and file compression in the ".lzma" form: 5 property
// bytes (always 5d 00 00 00 01: level 5, lc 3, lp 0, pb 2, 16 MiB dictionary),
// the uncompressed size as 8 little-endian bytes, then the raw LZMA stream
// without end marker. Failures raise compress_exception. Sizes of 4 GiB or
// more are refused. The file forms also read the "unknown size" form that
// the lzma tool writes (size field all ones, the stream ended by its end
// marker); the buffer forms refuse it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/errors/exceptions.hpp"

namespace runtime::lzma {

namespace stat {
namespace compress {
extern uint64_t time, size, size_out;
}
namespace expand {
extern uint64_t time, size, size_out;
}
}  // namespace stat

constexpr size_t header_size = 13;

// Version of the LZMA coder: "9.22".
const char* version();

// The header's uncompressed size; `length` must be at least 13.
size_t unpacked_size(const void* data, size_t length);

// Appends the expansion of the ".lzma" image `data` to `out`.
void expand(const void* data, size_t length, std::string& out);
// Replaces `text` by its expansion; a leading byte 0 is skipped first.
void expand(std::string& text);

// `out` receives exactly the expansion of the ".lzma" file at `path`.
void expand_file(const char* path, std::string& out);
// Writes the expansion of `source` into `destination` (replaced atomically,
// created with `mode`); when given, `*size` receives the uncompressed size and
// `*md5_hex` the lower-case hex MD5 of the written bytes. An expansion that
// declares or reaches more than `limit` bytes is refused as it grows.
// `abandoned`, when given, is asked before each block is written (from the
// calling thread): true ends the expansion with "abandoned", the destination
// untouched.
void expand_file(const char* source, const char* destination, std::string* md5_hex, uint32_t* size, mode_t mode,
                 uint64_t limit = UINT64_MAX, const std::function<bool()>& abandoned = {});

// Appends header and stream to `out`; returns the length of `out` afterwards.
size_t compress(const void* data, size_t length, std::string& out);
// Replaces `text` by its compressed form.
void compress(std::string& text);

// Compresses into the whole file `path` (replaced atomically).
void compress_to_file(const void* data, size_t length, const char* path);
// Compresses the whole file `source` into the whole file `destination`.
void compress_file(const char* source, const char* destination);

}  // namespace runtime::lzma
