// The updater's repository: the products' states in the state cache
// (State field 9, version 2), and the conversion of the deprecated file.

#include <boost/system/system_error.hpp>

#include "agent/cache/manager.hpp"
#include "agent/update/updater.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::update {
namespace {

constexpr uint32_t stored_version = 2;
constexpr uint32_t deprecated_version = 1;
constexpr const char* deprecated_name = "repository";

[[noreturn]] void raise(zv::ErrorCode code, const char* what)
{
    throw boost::system::system_error(zv::make_error_code(code), what);
}

}  // namespace

bool updater_t::save_repository()
{
    qe::cache::RepositoryState built;
    built.set_version(stored_version);
    built.mutable_repository();  // present also without products: the reader requires it
    for (const auto& p : products_)
        p->serialize(*built.mutable_repository()->add_product());
    try {
        cf_log(cf_log_t::Debug, "Saving repository");
        if (!built.IsInitialized())
            raise(zv::EC_INVALID_STATE, "repository");
        auto& store = owner_.get_cache_manager().store();
        store.state()->mutable_repository_state()->CopyFrom(built);
        store.write();
        cf_log(cf_log_t::Info, "Repository saved");
        return true;
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, [&] { return std::string("Cannot save repository: ") + current_exception_text(e); });
        return false;
    }
}

void updater_t::load_repository()
{
    auto& store = owner_.get_cache_manager().store();
    qe::cache::State* state = store.state();
    if (!state->has_repository_state()) {
        load_deprecated();
        return;
    }
    try {
        const auto& stored = state->repository_state();
        if (!stored.IsInitialized() || stored.version() != stored_version || !stored.has_repository())
            raise(zv::EC_DATA_CORRUPTED, "repository state");
        repository_.CopyFrom(stored.repository());
        apply_repository();
        cf_log(cf_log_t::Debug, "Loaded repository");
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Warning, [&] { return std::string("Cannot load repository: ") + current_exception_text(e); });
        repository_.Clear();
        state->clear_repository_state();
        store.write();
        cf_log(cf_log_t::Info, "Start with empty repository");
    }
}

void updater_t::load_deprecated()
{
    auto& deprecated = owner_.get_cache_manager().deprecated();
    try {
        if (deprecated.exists(deprecated_name)) {
            deprecated.read(deprecated_name, [this](const void* data, unsigned size) {
                qe::cache::RepositoryState old;
                if (!old.ParseFromArray(data, static_cast<int>(size)) || !old.IsInitialized() ||
                    old.version() != deprecated_version || !old.has_deprecated_repository())
                    raise(zv::EC_DATA_CORRUPTED, "repository");
                repository_.add_product()->CopyFrom(old.deprecated_repository().product_bases());
                repository_.add_product()->CopyFrom(old.deprecated_repository().product_unix());
                apply_repository();
            });
            save_repository();
            cf_log(cf_log_t::Debug, "Converted repository cache");
        }
    } catch (const std::exception& e) {
        repository_.Clear();
        cf_log(cf_log_t::Error, [&] {
            return std::string("Cannot load repository from deprecated cache: ") + current_exception_text(e);
        });
    }
    deprecated.remove(deprecated_name);
}

void updater_t::apply_repository()
{
    for (const auto& stored : repository_.product())
        for (const auto& p : products_)
            if (p->name() == stored.name())
                p->deserialize(stored);
}

}  // namespace qe::update
