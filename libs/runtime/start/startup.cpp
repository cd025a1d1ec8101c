#include "runtime/start/startup.hpp"

#include <cstdlib>

#include "runtime/debug/alloc.hpp"
#include "runtime/crypto/bignum.hpp"
#include "runtime/compress/brotli.hpp"
#include "runtime/debug/callstack.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/detail/log_registry.hpp"
#include "runtime/process/env.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/lwp.hpp"
#include "runtime/text/regex.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/debug/symbol_layout.hpp"
#include "runtime/system/sysids.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/system/uuid.hpp"
#include "runtime/archive/zrvar.hpp"
#include "runtime/compress/zstream.hpp"

namespace runtime::startup {

void (*on_fini)(const char* name) = nullptr;

namespace {

bool g_env_file_loaded = false;
size_t g_done = 0;

void environment()
{
    g_env_file_loaded = env::load_file();
    switches::read_all();
}

void spinlocks()
{
    syncers::configure(syncers::choose_spinlock_mode(static_cast<int>(switches::number("ZRVCSD_CPUs")),
                                                     switches::flag("ZRVCSD_SPINLOCK_DISABLE"),
                                                     switches::flag("ZRVCSD_SPINLOCK_DEBUG")),
                       switches::flag("ZRVCSD_RWLOCK_WRITEPREFERED"));
}

void threads()
{
    runnable::exit_hook_slot.construct();
    lwp::stack_size = static_cast<size_t>(switches::number("ZRVCSD_THREAD_STACK_SIZE"));
}

void date_delimiter() { time::set_date_delimiter(time::date_delimiter_from(switches::text("ZRVCSD_DATE_DELIMITER"))); }

void log()
{
    logging::detail::build_registry();
    logging::detail::register_runtime_subsystems();
}

void big_numbers() { big::max_number_slot.construct(big::make_max()); }

void compression()
{
    zstream::read_switches();
    brotli::read_switches();
}


void text_and_symbols()
{
    unicode::init::start();
    symbols::process_symbols();
}

void gost_and_archive()
{
    security::gost::read_switches();
    zrvar::read_switches();
}

// In the order of the runtime's dependencies: nothing may use an object of a
// later step while its own step runs.
const step_t g_steps[] = {
    {"allocator hooks", [] { alloc::lookup_hooks(); }, nullptr},
    {"process id", [] { utilities::sysids::pid(); }, nullptr},
    {"environment", environment, nullptr},
    {"call-stack flags", [] { symbols::stack_switches(); }, nullptr},
    {"spinlock mode", spinlocks, nullptr},
    {"threads", threads, nullptr},
    {"date delimiter", date_delimiter, nullptr},
    {"log", log, [] { logging::detail::shutdown_registry(); }},
    {"big numbers", big_numbers, [] { big::max_number_slot.destroy(); }},
    {"UUID generator", [] { uuid::init(); }, nullptr},
    {"GOST engine", [] { gost::engine::create(); }, nullptr},
    {"compression", compression, nullptr},
    {"files", [] { file::lookup_fadvise(); }, nullptr},
    {"text and symbols", text_and_symbols, [] { unicode::init::stop(); }},
    {"regular expressions", [] { pcre::read_switches(); }, nullptr},
    {"certificate extension", [] { security::register_private_key_uuid_oid(); }, nullptr},
    {"GOST and archive switches", gost_and_archive, nullptr},
};
constexpr size_t g_step_count = sizeof g_steps / sizeof g_steps[0];

struct runtime_settings_t {
    runtime_settings_t()
    {
        for (const step_t& step : g_steps) {
            step.init();
            ++g_done;
        }
    }
    ~runtime_settings_t()
    {
        for (size_t i = g_done; i-- > 0;) {
            if (on_fini)
                on_fini(g_steps[i].name);
            if (g_steps[i].fini)
                g_steps[i].fini();
        }
        g_done = 0;
    }
};

// First of the program's static initialisers: everything else may log.
runtime_settings_t runtime_settings_init __attribute__((init_priority(101)));

}  // namespace

const step_t* steps(size_t& count)
{
    count = g_step_count;
    return g_steps;
}

size_t steps_done() { return g_done; }

bool env_file_loaded() { return g_env_file_loaded; }

}  // namespace runtime::startup

const int runtime::detail::runtime_settings_anchor = 1;
