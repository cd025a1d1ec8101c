#pragma once
// The one way the runtime replaces a file that must survive a failure: a
// temporary file beside the target (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC with
// the final mode), written, fsynced, renamed over the target, the directory
// fsynced. Until commit() succeeds the target is untouched; a writer that is
// destroyed without commit removes its temporary file.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace runtime::file {

class atomic_file_t {
public:
    // Raises io_error_exception "unable to open file \"%s\" because of %s";
    // with create_dirs the missing parents are created when the first
    // attempt fails with ENOENT.
    atomic_file_t(const std::string& target, mode_t mode, bool create_dirs = false);
    ~atomic_file_t();
    atomic_file_t(const atomic_file_t&) = delete;
    atomic_file_t& operator=(const atomic_file_t&) = delete;

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }

    // Writes everything (looping over partial writes); raises
    // io_error_exception "unable to write into file \"%s\" because of %s".
    void write(const void* data, size_t length);
    // fsync, close, rename over the target, fsync of the directory.
    void commit();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Whether `name`, a name without folder, is one of the temporary names that
// writers of a target named `target_name` give their files.
bool is_temp_name(const std::string& name, const std::string& target_name);

// Removes what writers of `target` killed before their commit left behind:
// the regular files beside it named as their temporary files. Gives the
// paths removed; an unreadable directory removes nothing.
std::vector<std::string> remove_leftovers(const std::string& target);

// Replaces `target` with `data` atomically.
void write_atomic(const std::string& target, const runtime::lstr_t& data, mode_t mode, bool create_dirs = false);

namespace test_hooks {
// Called after every chunk an atomic writer wrote, with the bytes so far;
// null outside tests. Lets tests kill or fail a writer half-way.
extern void (*after_chunk_hook)(size_t written);
}  // namespace test_hooks

}  // namespace runtime::file
