#pragma once
// The request side of an SFTP client over the packet layer: thirteen file
// operations as SFTP version 3 requests, numbered from 1, kept until their
// replies arrive, each completed exactly once through its callback; with
// status 6 "no connection" when the client ends before the peer's version
// came, 7 "connection lost" when it ends with requests unanswered. Requests
// made before `flush_deferred` wait, in order. Held by shared pointer; the
// lock is never held while a packet is built or sent or a callback runs.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "network/queue/request_queue.hpp"
#include "proto/sftp/attributes.hpp"
#include "proto/sftp/packet_writer.hpp"
#include "proto/sftp/peer.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp {

// The outcome of a request: code 0 with empty texts for success.
struct error_t {
    uint32_t code = 0;
    std::string message;
    std::string language;
};

namespace ops {

using handle_cb = std::function<void(std::string&&, const error_t&)>;
using data_cb = std::function<void(const runtime::lstr_t&, const error_t&)>;
using name_cb = std::function<bool(name_t&&, const error_t&)>;
using attrs_cb = std::function<void(attributes_t&&, const error_t&)>;
using status_cb = std::function<void(const error_t&)>;

class if_async_t {
public:
    virtual ~if_async_t() = default;
    // Completion by a status: the callback gets an empty result.
    virtual void on_status(const error_t& status) = 0;
    // The request packet, its id still to be set; taken once.
    packet_writer_t build() { return std::move(packet_); }
    virtual void set_done() { done_ = true; }
    bool done() const { return done_; }

    // The replies a request of its kind takes; others are the peer's fault.
    virtual void on_handle(std::string&& handle);
    virtual void on_data(const runtime::lstr_t& data);
    virtual bool on_name(name_t&& entry);
    virtual void on_attrs(attributes_t&& attributes);

protected:
    explicit if_async_t(packet_writer_t&& packet) : packet_(std::move(packet)) {}

    packet_writer_t packet_;
    bool done_ = false;
};

using sh_async_t = std::shared_ptr<if_async_t>;

// The request factories; `open` raises "invalid access mode in #%d flags"
// for flags without exactly one access mode, before anything is sent.
sh_async_t open(std::string&& path, runtime::file::oflags_t flags, attributes_t&& attributes, handle_cb&& cb);
sh_async_t close(std::string&& handle);
sh_async_t read(const std::string& handle, unsigned long long offset, unsigned int length, data_cb&& cb);
sh_async_t write(const std::string& handle, unsigned long long offset, network::request_queue&& data, status_cb&& cb);
sh_async_t lstat(std::string&& path, attrs_cb&& cb);
sh_async_t fstat(std::string&& handle, attrs_cb&& cb);
sh_async_t opendir(std::string&& path, handle_cb&& cb);
sh_async_t readdir(const std::string& handle, name_cb&& cb);
sh_async_t remove(std::string&& path, status_cb&& cb);
sh_async_t mkdir(std::string&& path, attributes_t&& attributes, status_cb&& cb);
sh_async_t rmdir(std::string&& path, status_cb&& cb);
sh_async_t stat(std::string&& path, attrs_cb&& cb);
sh_async_t rename(std::string&& from, std::string&& to, status_cb&& cb);

}  // namespace ops

class client_t : public std::enable_shared_from_this<client_t> {
public:
    explicit client_t(peer_state_t::sender_t sender, std::string name = {});
    ~client_t();
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    void close(std::string&& handle) { send(ops::close(std::move(handle))); }
    void open(std::string&& path, runtime::file::oflags_t flags, attributes_t&& attributes, ops::handle_cb&& cb)
    {
        send(ops::open(std::move(path), flags, std::move(attributes), std::move(cb)));
    }
    void read(const std::string& handle, unsigned long long offset, unsigned int length, ops::data_cb&& cb)
    {
        send(ops::read(handle, offset, length, std::move(cb)));
    }
    void write(const std::string& handle, unsigned long long offset, network::request_queue&& data, ops::status_cb&& cb)
    {
        send(ops::write(handle, offset, std::move(data), std::move(cb)));
    }
    void remove(std::string&& path, ops::status_cb&& cb) { send(ops::remove(std::move(path), std::move(cb))); }
    void rename(std::string&& from, std::string&& to, ops::status_cb&& cb)
    {
        send(ops::rename(std::move(from), std::move(to), std::move(cb)));
    }
    void opendir(std::string&& path, ops::handle_cb&& cb) { send(ops::opendir(std::move(path), std::move(cb))); }
    void readdir(const std::string& handle, ops::name_cb&& cb) { send(ops::readdir(handle, std::move(cb))); }
    void mkdir(std::string&& path, attributes_t&& attributes, ops::status_cb&& cb)
    {
        send(ops::mkdir(std::move(path), std::move(attributes), std::move(cb)));
    }
    void rmdir(std::string&& path, ops::status_cb&& cb) { send(ops::rmdir(std::move(path), std::move(cb))); }
    void stat(std::string&& path, ops::attrs_cb&& cb) { send(ops::stat(std::move(path), std::move(cb))); }
    void lstat(std::string&& path, ops::attrs_cb&& cb) { send(ops::lstat(std::move(path), std::move(cb))); }
    void fstat(std::string&& handle, ops::attrs_cb&& cb) { send(ops::fstat(std::move(handle), std::move(cb))); }

    // Deferred until the flush; then numbered, entered as pending and sent.
    void send(ops::sh_async_t request);
    // Once, when the peer's version has arrived: sends what waited, in order.
    void flush_deferred();
    // The pending request of `id`, removed; "unknown command id #%u" for none.
    ops::sh_async_t take(uint32_t id);

    // SSH_FXP_INIT with this side's version.
    void send_init();
    // One whole reply packet of the peer: VERSION flushes the deferred
    // requests; every other reply completes the request of its id.
    void dispatch(const runtime::lstr_t& packet);

    peer_state_t& state() { return state_; }

private:
    peer_state_t state_;
    runtime::syncers::spinlock lock_;
    uint32_t last_id_ = 0;
    std::optional<std::list<ops::sh_async_t>> deferred_{std::in_place};
    std::map<uint32_t, ops::sh_async_t> pending_;
};

using sh_client_t = std::shared_ptr<client_t>;

}  // namespace network::proto::sftp
