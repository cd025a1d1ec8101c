#include "frame/app/cache_keys.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>

#include "frame/app/deprecated_cache_key.hpp"
#include "frame/app/start_order.hpp"

// Named by frame/app/startup_link.hpp: programs that include it keep this unit.
namespace frame_startup {
extern const int cache_keys_anchor;
const int cache_keys_anchor = 0;
}  // namespace frame_startup

namespace {

// The key text of the deprecated cache files: the build's 8-character
// constant, each round permuting its characters and rotating them by one.
constexpr int key_text_rounds = 11;
constexpr std::array<int, 8> key_text_order = {5, 2, 7, 0, 3, 6, 1, 4};
static_assert(sizeof(ZV_DEPRECATED_CACHE_KEY) - 1 == key_text_order.size(),
              "the deprecated cache key setting holds 8 characters");

std::string make_deprecated_key_text()
{
    std::string text = ZV_DEPRECATED_CACHE_KEY;
    std::string next(text.size(), '\0');
    for (int round = 0; round < key_text_rounds; ++round) {
        for (size_t i = 0; i < text.size(); ++i)
            next[i] = text[size_t(key_text_order[i])];
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = next[(i + 1) % next.size()];
    }
    return text;
}

struct loaded_material_t {
    std::optional<cache_key_material_t> material;
    std::exception_ptr failure;
    std::string deprecated_key_text;

    loaded_material_t() : deprecated_key_text(make_deprecated_key_text())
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

const std::string& deprecated_key_text() { return loaded.deprecated_key_text; }

std::string cache_key_file_made_anew()
{
    return loaded.material && loaded.material->made_anew ? std::string(ZV_CACHE_KEY_FILE) : std::string();
}
