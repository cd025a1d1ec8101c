#include "agent/core/env_storage.hpp"

#include "agent/cache/store.hpp"
#include "qe/proto/cache.pb.h"

void env_storage_t::save(int category, const std::string& server, const std::string& digest)
{
    qe::cache::State* state = store_.state();
    (*(*state->mutable_env_storage()->mutable_storage())[server].mutable_entry())[category] = digest;
    store_.write();
}

void env_storage_t::load(int category, const std::string& server, std::string& digest)
{
    digest.clear();
    const qe::cache::State* state = store_.state();
    if (!state->has_env_storage())
        return;
    const auto& servers = state->env_storage().storage();
    const auto entry = servers.find(server);
    if (entry == servers.end())
        return;
    const auto value = entry->second.entry().find(category);
    if (value != entry->second.entry().end())
        digest = value->second;
}
