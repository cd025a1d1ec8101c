#include "agent/core/standins/cache_manager.hpp"

#include "agent/core/qe_inventory.hpp"
#include "agent/core/standins/conf_services.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

#include <sstream>

namespace qe::cache {

void manager_t::set_cache_directory()
{
    const boost::filesystem::path dir(owner_.get_config().settings().var_lib_dir());
    if (cf_log_enabled(cf_log_t::Debug)) {
        std::ostringstream text;
        text << "Using cache directory: " << dir;  // quoted the way the filesystem library prints paths
        cf_log_message(cf_log_t::Debug, text.str());
    }
    if (!dir.is_absolute())
        throw_filesystem_error("status", dir, zv::make_error_code(zv::EC_NOT_ABSOLUTE_PATH));
    directory_ = dir;
}

const boost::filesystem::path& manager_t::directory() const
{
    if (!directory_)
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    return *directory_;
}

}  // namespace qe::cache
