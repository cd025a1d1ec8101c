#pragma once
// What an SFTP handle text stands for, and the per-VFS table that issues and
// resolves those texts: the decimal index of a slot, lowest free slot first,
// at most ZRVCSD_SFTP_AGENT_VFS_FILES at once. Handles are used and
// destroyed outside the table's lock, on the session's io thread.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "network/queue/request_queue.hpp"
#include "proto/sftp/attributes.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp::vfs {

// A request of the wrong kind for the handle (reading a directory, listing
// a file) fails with the pure-virtual text of its signature.
class handle {
public:
    handle();
    virtual ~handle();
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    virtual bool next(name_t& entry);
    virtual network::request_queue read(uint64_t offset, uint32_t length);
    virtual void write(uint64_t offset, const runtime::lstr_t& data);
    virtual void fstat(attributes_t& attributes);
};

class fs_handle : public handle {
public:
    explicit fs_handle(std::string client_path) : path(std::move(client_path)) {}
    const std::string path;  // as the peer sent it
};

// An open host file; owns `fd`. Each read and write looks whether the file
// is protected now (a file may be moved over a protected path while open);
// once it was, the handle stays refused. A read's data goes out in a buffer
// of the handle's that no earlier reply holds any more, so a file is read
// without an allocation per request.
class file_handle : public fs_handle {
public:
    file_handle(int descriptor, std::string client_path);
    ~file_handle() override;

    network::request_queue read(uint64_t offset, uint32_t length) override;
    void write(uint64_t offset, const runtime::lstr_t& data) override;
    void fstat(attributes_t& attributes) override;

    const int fd;

private:
    struct buffer_t {
        std::shared_ptr<char[]> data;
        uint32_t size = 0;
    };

    void refuse_protected();
    std::shared_ptr<char[]> buffer_for(uint32_t length);

    struct stat own_ {};  // the file's identity, taken at the first look
    bool known_ = false;
    bool refused_ = false;
    std::vector<buffer_t> buffers_;
    size_t kept_ = 0;  // their bytes
};

// A host directory read once at creation, one entry per `next`, with the
// long-name lines of a listing. The directory is `relative` below `tree`.
class dir_handle : public fs_handle {
public:
    dir_handle(sh_tree_t tree, std::string relative, std::string client_path);
    ~dir_handle() override;

    bool next(name_t& entry) override;

private:
    struct entry_t {
        std::string name;
        struct stat own {};  // of the entry itself
        bool has_own = false;
        bool plain = false;  // the access test may be answered from `own` (access_of)
    };

    // "rwx" as the process may use the entry: from its mode where the answer
    // is certain, else by the system's access test.
    std::string access_of(const entry_t& e, bool followed) const;
    const std::string& owner_name(uid_t uid) const;

    sh_tree_t tree_;
    std::string relative_;
    int dir_fd_ = -1;
    int error_ = 0;  // the listing failed with this errno
    std::vector<entry_t> listing_;
    mutable std::unordered_map<uid_t, std::string> owners_;  // each owner's name, looked up once
    bool privileged_ = false;   // the process overrides permission bits
    bool read_only_ = false;    // the directory's mount
    bool no_exec_ = false;
    size_t position_ = 0;
    uint32_t owner_width_ = 0;
    uint32_t size_width_ = 0;
    bool done_ = false;
};

class handles {
public:
    handles();
    ~handles();

    // Registers the handle and returns its text.
    std::string open(std::unique_ptr<handle> h, const std::string& path, bool directory);
    void close(const std::string& text);
    // The handle of an occupied slot, else null.
    handle* find(const std::string& text);
    uint32_t index(const std::string& text) const;
    // The handle of an occupied slot; "invalid handle value" for a free one.
    handle& get(const std::string& text);

    bool next(const std::string& text, name_t& entry) { return get(text).next(entry); }
    network::request_queue read(const std::string& text, uint64_t offset, uint32_t length)
    {
        return get(text).read(offset, length);
    }

    // The slot count of every table (the switch, read once).
    static uint32_t capacity();

private:
    runtime::syncers::spinlock lock_;
    std::vector<std::unique_ptr<handle>> slots_;
    std::vector<uint64_t> free_;
};

}  // namespace network::proto::sftp::vfs
