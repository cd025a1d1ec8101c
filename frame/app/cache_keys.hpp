#pragma once
// The program-wide cache key material, read from the installation's key file
// (a build setting) before main; the cache store and the reader of deprecated
// cache files use it. A file that cannot be read or created does not end the
// process before main: the failure is kept and raised by cache_keys(), so the
// caller reports it through the agent log and its exit status.

#include <string>

#include "frame/app/cache_key_file.hpp"

const cache_key_material_t& cache_keys();
// The installation's key file that cache_keys() reads.
const char* cache_key_file_path();

// The 8-character key text of the deprecated cache files, built before main
// from a setting of the build; never logged.
const std::string& deprecated_key_text();

// The key file's path when this process found it missing and made it anew,
// else empty.
std::string cache_key_file_made_anew();
