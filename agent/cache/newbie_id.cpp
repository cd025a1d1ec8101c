#include "agent/cache/newbie_id.hpp"

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <sstream>

#include "agent/cache/manager.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"

namespace {

constexpr char deprecated_name[] = "newbie-id";

void store_id(qe::cache::State& state, const std::string& id)
{
    state.clear_newbie_id();
    state.mutable_newbie_id()->set_version(1);
    state.mutable_newbie_id()->set_id(id);
}

}  // namespace

std::string new_random_uuid()
{
    // One generator for the process: it keeps its random source open.
    static boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string qe_newbie_id_t::load()
{
    qe::cache::store_t& store = cache_.store();
    qe::cache::State* state = store.state();
    if (!state->has_newbie_id()) {
        load_deprecated();
    } else {
        try {
            const qe::cache::QENewbieID& stored = state->newbie_id();
            if (!stored.IsInitialized() || stored.version() != 1 || !stored.has_id())
                throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "newbie ID");
            cf_log(cf_log_t::Debug, [&] { return "Loaded newbie ID: " + stored.id(); });
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, std::string("Cannot load newbie ID: ") + current_exception_text(e));
            state->clear_newbie_id();
            store.write();
        }
    }
    return state->has_newbie_id() ? state->newbie_id().id() : generate();
}

std::string qe_newbie_id_t::generate()
{
    qe::cache::store_t& store = cache_.store();
    const std::string id = new_random_uuid();
    store_id(*store.state(), id);
    cf_log(cf_log_t::Debug, [&] { return "Generated newbie ID: " + id; });
    store.write();
    return id;
}

void qe_newbie_id_t::load_deprecated()
{
    qe::cache::deprecated_t& deprecated = cache_.deprecated();
    try {
        if (deprecated.exists(deprecated_name)) {
            std::string id;
            deprecated.read(deprecated_name, [&id](const void* data, unsigned size) {
                std::istringstream in(std::string(static_cast<const char*>(data), size));
                boost::archive::text_iarchive archive(in);
                archive >> id;
            });
            qe::cache::store_t& store = cache_.store();
            store_id(*store.state(), id);
            cf_log(cf_log_t::Debug, [&] { return "Loaded newbie ID: " + id; });
            store.write();
            cf_log(cf_log_t::Debug, [&] { return std::string("Converted newbie ID deprecated cache"); });
        }
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, std::string("Cannot load deprecated newbie ID: ") + current_exception_text(e));
    }
    deprecated.remove(deprecated_name);
}
