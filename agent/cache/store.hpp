#pragma once
// The State in memory and its file "store" in the cache directory. Services
// take the State, change their own field in place and call write(), which
// rewrites the whole file when the State differs from what the file holds.
// Runs on the io thread only.
//
// A write the disk fails (full, read-only, an I/O error) leaves the file as
// it was and keeps the State in memory, changes and all, with an Error line
// naming the cause (a Debug line when the last failure had the same cause and
// no write succeeded since); the next write() saves it, and so does the
// handler the owner sets for unsaved States (the manager's retry). Callers,
// the handlers of the server's answers among them, never see that failure.
// A write that cannot be made at all (the cache key cannot be read, the path
// is no regular file or its directory cannot be made) raises instead, leaving
// the file and the State in memory as they were, with an Error line naming
// the cause. A file the store
// refuses (container, tag, versions, an incomplete State) is set aside as
// "store.bad" or, when that name is taken, a numbered "store.bad.N"; a set-aside
// file is never replaced. When the refused file cannot be set aside, the
// store works without the file (the State in memory only) so that it is
// never written over.

#include <boost/filesystem/path.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/cache/file.hpp"

namespace qe::cache {

class State;

// The names a refused cache file at `path` is set aside under, in the order
// they are tried: "<path>.bad", then "<path>.bad.1" and on.
std::vector<std::string> set_aside_paths(const std::string& path);

class store_t {
public:
    explicit store_t(std::string name = "store");
    ~store_t();
    store_t(const store_t&) = delete;
    store_t& operator=(const store_t&) = delete;

    // Points the file at dir/name. A new path drops the State of the earlier
    // one, removes what killed writers left there and reads the file; the
    // same path again changes nothing.
    void set_cache_directory(const boost::filesystem::path& dir);

    // The State, created with version 1 and written when absent. The pointer
    // stays valid for the life of the store.
    State* state();
    State* get_state() { return state(); }

    // Raises EC_INVALID_STATE "state" without a complete State,
    // EC_DATA_CORRUPTED "state" when it cannot be sealed, and the errors of
    // the path and of the cache key. A failure of the disk is logged and
    // leaves the State unsaved (above). A State equal to the one the file
    // holds is not written again.
    void write();
    // Whether a write failed and no later one has saved the State.
    bool unsaved() const { return unsaved_; }
    // Called after each write that failed.
    void set_unsaved_handler(std::function<void()> handler) { unsaved_handler_ = std::move(handler); }

    // Drops every field bound to the server relationship (all but version,
    // newbie_id, credentials_cache and env_storage) and writes; nothing
    // without a State.
    void reset_server_state();

    const file_t& file() const { return file_; }

private:
    // Reads the cache file open on `fd`.
    void read_file(int fd);
    void accept(const void* data, unsigned size);
    void set_aside();
    void restore();
    // After a failed write: logs the cause, calls the handler.
    void mark_unsaved(const std::string& cause);

    std::string name_;
    file_t file_;
    std::unique_ptr<State> state_;  // allocated once: callers keep the pointer
    bool present_ = false;
    // The file could not be set aside: never written.
    bool detached_ = false;
    // The serialized State the file holds (valid with `synced_`). A write
    // keeps no other serialization: a large State (a stored queue) would stay
    // in memory twice more.
    std::string written_;
    bool synced_ = false;
    bool unsaved_ = false;
    std::string unsaved_cause_;
    std::function<void()> unsaved_handler_;
};

}  // namespace qe::cache
