// The runtime's process-wide objects, built before main in a fixed order and
// torn down at exit in reverse: the environment-variables file, the switches
// and the spinlock mode, then the log registry and the runtime subsystems.
#include "runtime/detail/log_registry.hpp"
#include "runtime/env.hpp"
#include "runtime/logging.hpp"
#include "runtime/syncers.hpp"

namespace {

struct runtime_settings_t {
    runtime_settings_t()
    {
        runtime::env::load_file();
        runtime::syncers::configure(
            runtime::syncers::choose_spinlock_mode(runtime::env::cpus(), runtime::env::defined("ZRVCSD_SPINLOCK_DISABLE"),
                                                   runtime::env::defined("ZRVCSD_SPINLOCK_DEBUG")),
            runtime::env::defined("ZRVCSD_RWLOCK_WRITEPREFERED"));
        runtime::logging::detail::build_registry();
        runtime::logging::detail::register_runtime_subsystems();
    }
    ~runtime_settings_t() { runtime::logging::detail::shutdown_registry(); }
};

}  // namespace

// First of the program's static initialisers: everything else may log.
runtime_settings_t runtime_settings_init __attribute__((init_priority(101)));

const int runtime::detail::runtime_settings_anchor = 1;
