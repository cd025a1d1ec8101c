#pragma once
// Stream buffers: what a data socket sends, handed to it one block at a time.
// A buffer yields blocks through next() until the end mark (an empty block),
// can be rewound with seek_start(), reports the bytes it yields in all, and
// may carry a notification instead of bytes (is_signal()).
//
// Buffers are made by std::make_shared and must be owned by a shared pointer
// before next() is called: the blocks of request and datagram buffers keep
// their buffer alive until the socket has written and released them.
// Buffers carry no lock: each is used by the io thread of its socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"
#include "network/queue/request_stat.hpp"
#include "network/udp/ip_buffer.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::stream::stat::output {
struct string_buffer : queue::stat_group_t<string_buffer> {};
struct data_block : queue::stat_group_t<data_block> {};
struct request_buffer : queue::stat_group_t<request_buffer> {};
struct request_and_signal_buffer : queue::stat_group_t<request_and_signal_buffer> {};
struct shbuffer_buffer : queue::stat_group_t<shbuffer_buffer> {};
struct file_buffer : queue::stat_group_t<file_buffer> {};
struct signal_buffer : queue::stat_group_t<signal_buffer> {};
}  // namespace network::stream::stat::output

namespace network::stream {

// One block of bytes handed to the socket; a view owned by whatever the kind
// adds. A null pointer or a length of 0 is the end mark.
class basic_block {
public:
    basic_block() = default;
    basic_block(const char* data, size_t length) : view(data, length) {}
    virtual ~basic_block();

    bool is_end() const { return !view.ptr || !view.len; }

    runtime::lstr_t view;
};
using sh_block = std::shared_ptr<basic_block>;

// The end mark (one shared default block).
const sh_block& end_mark();

class data_buffer : public std::enable_shared_from_this<data_buffer> {
public:
    virtual ~data_buffer();
    virtual sh_block next() = 0;
    // What next() yields and does, as the bytes of the block (empty at the
    // end) and, in `owner`, what keeps them alive; kinds that hold their
    // bytes themselves make no block object for it.
    virtual runtime::lstr_t next_view(std::shared_ptr<void>& owner);
    virtual void seek_start() = 0;
    virtual size_t size() const = 0;
    virtual bool is_signal() const = 0;
    // A text form of the content for diagnostics, at most `limit` bytes (0:
    // all of it).
    virtual void preview(std::string& out, size_t limit) const = 0;

protected:
    data_buffer();
    // Whether this buffer counts its life (the monitoring switch as it was
    // at construction), and the bytes it counted.
    const bool stat_enabled_;
    uint64_t accounted_ = 0;
};

using shared_data = std::shared_ptr<data_buffer>;

// A block over bytes of the buffer that produced it (or of whatever holds
// them), which it keeps alive.
class shared_data_data_block final : public basic_block {
public:
    shared_data_data_block(const char* data, size_t length, std::shared_ptr<void> owner)
        : basic_block(data, length), owner_(std::move(owner))
    {
    }

private:
    std::shared_ptr<void> owner_;
};

class string_buffer final : public data_buffer {
public:
    explicit string_buffer(const runtime::lstr_t& text);
    explicit string_buffer(std::string&& text);
    ~string_buffer() override;

    sh_block next() override;
    void seek_start() override;
    size_t size() const override { return text_->size(); }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override;

    class string_data_data_block final : public basic_block {
    public:
        explicit string_data_data_block(std::shared_ptr<const std::string> text)
            : basic_block(text->data(), text->size()), text_(std::move(text))
        {
        }

    private:
        std::shared_ptr<const std::string> text_;
    };

private:
    std::shared_ptr<const std::string> text_;
    bool consumed_ = false;
};

class data_block_buffer final : public data_buffer {
public:
    explicit data_block_buffer(sh_block block);
    ~data_block_buffer() override;

    sh_block next() override;
    void seek_start() override;
    size_t size() const override { return block_->view.len; }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override;

private:
    sh_block block_;
    bool consumed_ = false;
};

// One block per non-empty request of the queue, never merged or split; each
// request is marked as sent as its block is handed out.
class request_buffer_base : public virtual data_buffer {
public:
    sh_block next() override;
    runtime::lstr_t next_view(std::shared_ptr<void>& owner) override;
    void seek_start() override { cursor_ = queue_.head(); }
    size_t size() const override { return queue_.total_size(); }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override;

protected:
    explicit request_buffer_base(request_queue&& queue);
    // The next request with bytes, every request up to it marked as sent;
    // null at the end.
    queue::request* next_request();

    request_queue queue_;
    queue::request* cursor_;
};

class request_buffer final : public request_buffer_base {
public:
    explicit request_buffer(request_queue&& queue);
    ~request_buffer() override;
};

class shbuffer_buffer final : public data_buffer {
public:
    explicit shbuffer_buffer(const ip::sh_buffer& buffer);
    explicit shbuffer_buffer(ip::sh_buffer&& buffer);
    ~shbuffer_buffer() override;

    sh_block next() override;
    runtime::lstr_t next_view(std::shared_ptr<void>& owner) override;
    void seek_start() override;
    size_t size() const override { return buffer_->size(); }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override;

private:
    ip::sh_buffer buffer_;
    bool consumed_ = false;
};

// A file read in blocks of 8192 bytes. Opening, reading and rewinding
// failures raise the runtime's file exceptions.
class file_buffer final : public data_buffer {
public:
    static constexpr size_t block_size = 8192;

    explicit file_buffer(const std::string& path);
    ~file_buffer() override;

    sh_block next() override;
    void seek_start() override;
    size_t size() const override { return static_cast<size_t>(size_); }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override;

    // One block read from the file, owning its bytes. The datagram-buffer
    // operations are not valid for it (internal errors).
    class buffer final : public basic_block, public ip::detail::buffer_base {
    public:
        buffer(std::unique_ptr<char[]> bytes, size_t length);
        ~buffer() override;
        void resize(size_t) override;
        size_t size() const override;
        const char* data() const override;

    private:
        [[noreturn]] void refuse() const;
        std::unique_ptr<char[]> bytes_;
        const bool stat_enabled_;
    };

private:
    std::string path_;
    uint64_t size_ = 0;
    uint64_t remaining_ = 0;
    int fd_ = -1;
};

// A notification: the first next() calls the callback; it yields no bytes.
// Dropped before that, it notifies nobody.
class signal_buffer_base : public virtual data_buffer {
public:
    sh_block next() override;
    void seek_start() override { fired_ = false; }
    size_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    void preview(std::string&, size_t) const override {}

protected:
    explicit signal_buffer_base(std::function<void()> callback) : callback_(std::move(callback)) {}

    std::function<void()> callback_;
    bool fired_ = false;
};

class signal_buffer final : public signal_buffer_base {
public:
    explicit signal_buffer(const std::function<void()>& callback);
    ~signal_buffer() override;
};

// A request queue whose callback runs when the socket asks for a block after
// the last one, that is once every byte of the queue has been taken.
class request_buffer_and_callback final : public request_buffer_base, public signal_buffer_base {
public:
    request_buffer_and_callback(request_queue&& queue, const std::function<void()>& callback);
    request_buffer_and_callback(request_queue&& queue, std::function<void()>&& callback);
    ~request_buffer_and_callback() override;

    sh_block next() override;
    runtime::lstr_t next_view(std::shared_ptr<void>& owner) override;
    void seek_start() override;
    size_t size() const override { return request_buffer_base::size(); }
    bool is_signal() const override { return false; }
    void preview(std::string& out, size_t limit) const override { request_buffer_base::preview(out, limit); }
};

// The flush marker: sets its event when the socket releases it, read or not.
class signal_event_on_destroy_buffer final : public data_buffer {
public:
    explicit signal_event_on_destroy_buffer(std::shared_ptr<runtime::syncers::event> event);
    ~signal_event_on_destroy_buffer() override;

    sh_block next() override;
    void seek_start() override;
    size_t size() const override { return 0; }
    bool is_signal() const override { return true; }
    void preview(std::string&, size_t) const override {}

private:
    std::shared_ptr<runtime::syncers::event> event_;
};

// A request buffer, with the callback part only when `callback` is set.
shared_data make_request_buffer(request_queue&& queue, const std::function<void()>& callback);
shared_data make_request_buffer(request_queue&& queue, std::function<void()>&& callback);

size_t buffers_size(const std::list<shared_data>& buffers);

// (kind name, object size) of every buffer kind, in the order of the listing.
void report_object_sizes(const std::function<void(const char*, size_t)>& report);

}  // namespace network::stream
