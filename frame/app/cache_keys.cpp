#include "frame/app/cache_keys.hpp"

#include <exception>
#include <optional>

#include "frame/app/start_order.hpp"

// Named by frame/app/startup_link.hpp: programs that include it keep this unit.
namespace frame_startup {
extern const int cache_keys_anchor;
const int cache_keys_anchor = 0;
}  // namespace frame_startup

namespace {

struct loaded_material_t {
    std::optional<cache_key_material_t> material;
    std::exception_ptr failure;

    loaded_material_t()
    {
        try {
            material = load_cache_key_material(ZV_CACHE_KEY_FILE);
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

__attribute__((init_priority(ZV_START_CACHE_KEYS))) const loaded_material_t loaded;

}  // namespace

const cache_key_material_t& cache_keys()
{
    if (loaded.failure)
        std::rethrow_exception(loaded.failure);
    return *loaded.material;
}

const char* cache_key_file_path() { return ZV_CACHE_KEY_FILE; }
