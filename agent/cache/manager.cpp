#include "agent/cache/manager.hpp"

#include <boost/filesystem/path.hpp>

#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::cache {

manager_t::~manager_t() = default;

void manager_t::set_cache_directory()
{
    if (!store_) {
        deprecated_ = std::make_unique<deprecated_t>();
        store_ = std::make_unique<store_t>("store");
    }
    const boost::filesystem::path dir = cache_directory_();
    if (cf_log_enabled(cf_log_t::Debug))
        cf_log_message(cf_log_t::Debug, "Using cache directory: " + quoted(dir));
    deprecated_->set_cache_directory(dir);
    store_->set_cache_directory(dir);
}

deprecated_t& manager_t::deprecated()
{
    if (!deprecated_)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    return *deprecated_;
}

store_t& manager_t::store()
{
    if (!store_)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    return *store_;
}

}  // namespace qe::cache
