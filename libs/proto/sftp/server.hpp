#pragma once
// The base of every virtual file system served over SFTP: the VFS interface
// that the request commands call, and the session's shared state. Paths come
// as the peer sent them (UTF-8); handles are texts that `open` and `opendir`
// returned. Every failure is thrown: file_not_found and not_supported choose
// their status codes, any other error answers a failure with its text.
// Held by shared pointer; used on the connection's io thread.

#include <cstdint>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"
#include "proto/sftp/attributes.hpp"
#include "proto/sftp/peer.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::sftp {

class server_t : public std::enable_shared_from_this<server_t> {
public:
    using impl_t = peer_state_t;

    server_t() : impl_(std::make_unique<impl_t>()) {}
    virtual ~server_t() = default;
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    virtual void close(const std::string& handle) = 0;
    virtual std::string open(const std::string& path, runtime::file::oflags_t flags,
                             const attributes_t& attributes) = 0;
    // An empty queue: end of file.
    virtual network::request_queue read(const std::string& handle, uint64_t offset, uint32_t length) = 0;
    virtual void write(const std::string& handle, uint64_t offset, const runtime::lstr_t& data) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void rename(const std::string& source, const std::string& target) = 0;
    virtual std::string opendir(const std::string& path) = 0;
    // False when no entry is left.
    virtual bool readdir(const std::string& handle, name_t& entry) = 0;
    virtual void mkdir(const std::string& path, const attributes_t& attributes) = 0;
    virtual void rmdir(const std::string& path) = 0;
    virtual void stat(const std::string& path, attributes_t& attributes) = 0;
    virtual void lstat(const std::string& path, attributes_t& attributes) = 0;
    virtual void fstat(const std::string& handle, attributes_t& attributes) = 0;

    impl_t& state() { return *impl_; }
    const impl_t& state() const { return *impl_; }

private:
    std::unique_ptr<impl_t> impl_;
};

using sh_server_t = std::shared_ptr<server_t>;

}  // namespace network::proto::sftp
