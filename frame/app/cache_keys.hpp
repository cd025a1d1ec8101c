#pragma once
// The program-wide cache key material, read from the installation's key file
// (a build setting) before main; the cache store and the reader of deprecated
// cache files use it. A file that cannot be read or created ends the process
// before main.

#include "frame/app/cache_key_file.hpp"

const cache_key_material_t& cache_keys();
