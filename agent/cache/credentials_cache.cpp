#include "agent/cache/credentials_cache.hpp"

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <sstream>

#include "agent/cache/manager.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"

namespace {

constexpr char deprecated_name[] = "authcache";

bool usable(const qe::cache::Credentials& c)
{
    return c.IsInitialized() && c.version() == 1 && c.has_server() && c.has_id() && c.has_password();
}

}  // namespace

bool qe_credentials_cache_t::check(const std::string& server) const
{
    cf_log(cf_log_t::Debug, [&] { return "Checking credentials cache for: " + server; });
    return entries_.count(server) != 0;
}

qe_credentials_cache_t::credentials_t qe_credentials_cache_t::get(const std::string& server) const
{
    cf_log(cf_log_t::Debug, [&] { return "Getting credentials for: " + server; });
    const auto found = entries_.find(server);
    if (found == entries_.end())
        throw cf_system_error_t(zv::make_error_code(zv::EC_RECORD_NOT_FOUND), "");
    return found->second;
}

void qe_credentials_cache_t::save(const std::string& server, const credentials_t& credentials)
{
    cf_log(cf_log_t::Debug, [&] { return "Saving credentials for: " + server + " in cache"; });
    entries_[server] = credentials;
    persist();
}

void qe_credentials_cache_t::remove(const std::string& server)
{
    const auto found = entries_.find(server);
    if (found == entries_.end())
        return;
    cf_log(cf_log_t::Debug, [&] { return "Removing credentials for: " + server; });
    entries_.erase(found);
    persist();
}

void qe_credentials_cache_t::persist()
{
    qe::cache::CredentialsCache stored;
    stored.set_version(1);
    for (const auto& [server, credentials] : entries_) {
        qe::cache::Credentials* c = stored.add_credentials();
        c->set_version(1);
        c->set_server(server);
        c->set_id(credentials.first);
        c->set_password(credentials.second);
    }
    qe::cache::store_t& store = cache_.store();
    store.state()->mutable_credentials_cache()->Swap(&stored);
    store.write();
}

void qe_credentials_cache_t::load()
{
    qe::cache::store_t& store = cache_.store();
    qe::cache::State* state = store.state();
    if (!state->has_credentials_cache()) {
        load_deprecated();
        return;
    }
    try {
        const qe::cache::CredentialsCache& stored = state->credentials_cache();
        // The header alone: single bad elements are skipped below.
        if (!stored.has_version() || stored.version() != 1)
            throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "credentials cache");
        for (const qe::cache::Credentials& c : stored.credentials())
            if (usable(c))
                entries_.emplace(c.server(), credentials_t(c.id(), c.password()));
        cf_log(cf_log_t::Debug, [&] { return std::string("Credentials cache loaded"); });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, std::string("Cannot load credentials cache: ") + current_exception_text(e));
        state->clear_credentials_cache();
        store.write();
    }
}

void qe_credentials_cache_t::load_deprecated()
{
    qe::cache::deprecated_t& deprecated = cache_.deprecated();
    if (!deprecated.exists(deprecated_name))
        return;
    try {
        deprecated.read(deprecated_name, [this](const void* data, unsigned size) {
            std::istringstream in(std::string(static_cast<const char*>(data), size));
            boost::archive::text_iarchive archive(in);
            archive >> *this;
        });
        deprecated.remove(deprecated_name);
        persist();
        cf_log(cf_log_t::Debug, [&] { return std::string("Converted credentials cache"); });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error,
               std::string("Cannot load credentials from deprecated cache: ") + current_exception_text(e));
        deprecated.remove(deprecated_name);
    }
}
