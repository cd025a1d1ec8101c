#include "frame/app/cache_keys.hpp"

#include "frame/app/start_order.hpp"

namespace {

__attribute__((init_priority(ZV_START_CACHE_KEYS))) const cache_key_material_t material =
    load_cache_key_material(ZV_CACHE_KEY_FILE);

}  // namespace

const cache_key_material_t& cache_keys() { return material; }
