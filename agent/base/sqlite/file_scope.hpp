#pragma once
// SQLite databases whose files are opened only through checked descriptors,
// for databases at paths that outside input names.
//
// The checked file system ("zv-checked") is SQLite's unix one under another
// name, with full names kept as given. Its system call "open", which every
// unix connection of the process shares, is replaced: on a thread holding a
// file scope, a file is opened only inside the scope's directory, opened once,
// and only when it is the scope's database or a name SQLite derives from it
// (its journal, write-ahead log and shared memory), each through the one
// opener of files that outside input names (runtime::file::open_regular_at:
// never a link, only a regular file of storage, non-blocking until that is
// checked on the descriptor). The directory itself may be opened for its
// fsync, and a temporary file that SQLite creates anew (O_CREAT|O_EXCL, so
// nothing that was there) is opened where SQLite names it. Any other name is
// refused with EACCES. A thread without a scope opens as SQLite would.
//
//   qe::sqlite::file_scope_t scope(path);       // for the connection's life
//   sqlite3* db = qe::sqlite::open_checked(path, SQLITE_OPEN_READONLY);  // sqlite.hpp

#include <string>

#include "runtime/files/file_sys.hpp"

namespace qe::sqlite {

class file_scope_t {
public:
    // Opens the directory of `path` (a failure is the error of every open in
    // the scope) and makes the scope the calling thread's until it is
    // destroyed, on that thread; the scope it replaced then comes back.
    explicit file_scope_t(const std::string& path);
    ~file_scope_t();
    file_scope_t(const file_scope_t&) = delete;
    file_scope_t& operator=(const file_scope_t&) = delete;

    const std::string& path() const { return path_; }
    // True once the database itself was refused as no regular file or a link.
    bool refused() const { return refused_; }

    // The calling thread's scope; null when it holds none.
    static const file_scope_t* current();

private:
    friend struct checked_open_t;
    int open_here(const char* path, int flags, mode_t mode);

    const std::string path_;
    std::string dir_path_;
    std::string name_;
    runtime::file::fd_closer_t dir_;
    int dir_error_ = 0;
    bool refused_ = false;
    file_scope_t* previous_;
};

// The name of the checked file system; null when this SQLite cannot replace
// its system calls.
const char* checked_vfs_name();

}  // namespace qe::sqlite
