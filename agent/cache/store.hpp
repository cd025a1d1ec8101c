#pragma once
// The State in memory and its file "store" in the cache directory. Services
// take the State, change their own field in place and call write(), which
// rewrites the whole file. Runs on the io thread only.
//
// A file the store refuses (container, tag, versions, an incomplete State) is
// kept beside it as "store.bad", replacing an older one, and the store starts
// empty: what it held (station identity, credentials) stays for inspection.

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>

#include "agent/cache/file.hpp"

namespace qe::cache {

class State;

class store_t {
public:
    explicit store_t(std::string name = "store");
    ~store_t();
    store_t(const store_t&) = delete;
    store_t& operator=(const store_t&) = delete;

    // Points the file at dir/name; reads it when no State is in memory.
    void set_cache_directory(const boost::filesystem::path& dir);

    // The State, created with version 1 and written when absent. The pointer
    // stays valid for the life of the store.
    State* state();
    State* get_state() { return state(); }

    // Raises EC_INVALID_STATE "state" without a complete State, EC_DATA_CORRUPTED
    // "state" when it cannot be sealed, and the I/O errors of the file.
    void write();

    // Drops every field bound to the server relationship (all but version,
    // newbie_id, credentials_cache and env_storage) and writes; nothing
    // without a State.
    void reset_server_state();

    const file_t& file() const { return file_; }

private:
    void accept(const void* data, unsigned size);
    void keep_refused() const;

    std::string name_;
    file_t file_;
    std::unique_ptr<State> state_;
};

}  // namespace qe::cache
