#include "network/stream/buffers.hpp"

#include <algorithm>
#include <cerrno>
#include <typeinfo>

#include "network/stream/buffer_debug.hpp"
#include "network/stream/input.hpp"
#include "network/stream/transform_wrapper.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_sys.hpp"

namespace network::stream {

namespace {

// Construction and destruction of a buffer counted in group G.
template <class G>
void counted_ctor(const data_buffer* self, bool on, uint64_t& accounted, uint64_t bytes, const char* what = "ctor")
{
    accounted = bytes;
    if (on)
        G::count_ctor(bytes);
    log_buffer_line(self, what, bytes, 'b', typeid(*self));
}

template <class G>
void counted_dtor(const data_buffer* self, bool on, uint64_t accounted, const char* what = "dtor")
{
    if (on)
        G::count_dtor(accounted);
    log_buffer_line(self, what, accounted, 'b', typeid(*self));
}

sh_block logged_next(const data_buffer* self, sh_block block)
{
    log_buffer_line(self, "next", block->view.len, 'b', typeid(*self));
    return block;
}

// The first `limit` bytes of `view` (all of them for 0).
void preview_bytes(std::string& out, const runtime::lstr_t& view, size_t limit)
{
    const size_t n = limit == 0 ? view.len : std::min<size_t>(limit, view.len);
    out.assign(view.ptr ? view.ptr : "", n);
}

}  // namespace

basic_block::~basic_block() = default;

const sh_block& end_mark()
{
    static const sh_block end = std::make_shared<basic_block>();
    return end;
}

data_buffer::data_buffer() : stat_enabled_(runtime::monitoring::stat::enabled_s_) {}
data_buffer::~data_buffer() = default;

runtime::lstr_t data_buffer::next_view(std::shared_ptr<void>& owner)
{
    sh_block block = next();
    const runtime::lstr_t view = block->is_end() ? runtime::lstr_t() : block->view;
    owner = std::move(block);
    return view;
}

// ---- string ----

string_buffer::string_buffer(const runtime::lstr_t& text) : text_(std::make_shared<const std::string>(text.to_string()))
{
    counted_ctor<stat::output::string_buffer>(this, stat_enabled_, accounted_, sizeof(*this) + text_->size(),
                                              "ctor lstr_t&");
}

string_buffer::string_buffer(std::string&& text) : text_(std::make_shared<const std::string>(std::move(text)))
{
    counted_ctor<stat::output::string_buffer>(this, stat_enabled_, accounted_, sizeof(*this) + text_->size(),
                                              "ctor string&&");
}

string_buffer::~string_buffer() { counted_dtor<stat::output::string_buffer>(this, stat_enabled_, accounted_, "dtor()"); }

sh_block string_buffer::next()
{
    if (consumed_)
        return logged_next(this, end_mark());
    consumed_ = true;
    return logged_next(this, std::make_shared<string_data_data_block>(text_));
}

void string_buffer::seek_start()
{
    consumed_ = false;
    log_buffer_seek(this, typeid(*this));
}

void string_buffer::preview(std::string& out, size_t limit) const { preview_bytes(out, *text_, limit); }

// ---- data block ----

data_block_buffer::data_block_buffer(sh_block block) : block_(std::move(block))
{
    if (!block_)
        block_ = end_mark();
    counted_ctor<stat::output::data_block>(this, stat_enabled_, accounted_, sizeof(*this) + block_->view.len);
}

data_block_buffer::~data_block_buffer() { counted_dtor<stat::output::data_block>(this, stat_enabled_, accounted_); }

sh_block data_block_buffer::next()
{
    if (consumed_)
        return logged_next(this, end_mark());
    consumed_ = true;
    return logged_next(this, block_);
}

void data_block_buffer::seek_start()
{
    consumed_ = false;
    log_buffer_seek(this, typeid(*this));
}

void data_block_buffer::preview(std::string& out, size_t limit) const { preview_bytes(out, block_->view, limit); }

// ---- request queues ----

request_buffer_base::request_buffer_base(request_queue&& queue) : queue_(std::move(queue)), cursor_(queue_.head()) {}

queue::request* request_buffer_base::next_request()
{
    while (cursor_) {
        queue::request* r = cursor_;
        cursor_ = r->next;
        r->mark_sent();
        if (r->size() != 0)
            return r;
    }
    return nullptr;
}

sh_block request_buffer_base::next()
{
    if (queue::request* r = next_request())
        return logged_next(this, std::make_shared<shared_data_data_block>(r->data(), r->size(), shared_from_this()));
    return logged_next(this, end_mark());
}

runtime::lstr_t request_buffer_base::next_view(std::shared_ptr<void>& owner)
{
    queue::request* r = next_request();
    log_buffer_line(this, "next", r ? r->size() : 0, 'b', typeid(*this));
    if (!r) {
        owner.reset();
        return {};
    }
    owner = shared_from_this();
    return runtime::lstr_t(r->data(), r->size());
}

void request_buffer_base::preview(std::string& out, size_t limit) const
{
    const size_t total = queue_.total_size();
    const size_t wanted = limit == 0 ? total : std::min(limit, total);
    out.clear();
    for (auto* r = queue_.head(); r && out.size() < wanted; r = r->next)
        out.append(r->data(), std::min(r->size(), wanted - out.size()));
}

request_buffer::request_buffer(request_queue&& queue) : request_buffer_base(std::move(queue))
{
    counted_ctor<stat::output::request_buffer>(this, stat_enabled_, accounted_, sizeof(*this) + queue_.total_size());
}

request_buffer::~request_buffer() { counted_dtor<stat::output::request_buffer>(this, stat_enabled_, accounted_); }

// ---- datagram buffers ----

shbuffer_buffer::shbuffer_buffer(const ip::sh_buffer& buffer) : shbuffer_buffer(ip::sh_buffer(buffer)) {}

shbuffer_buffer::shbuffer_buffer(ip::sh_buffer&& buffer) : buffer_(std::move(buffer))
{
    if (!buffer_)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "buffer_");
    counted_ctor<stat::output::shbuffer_buffer>(this, stat_enabled_, accounted_, sizeof(*this) + buffer_->size());
}

shbuffer_buffer::~shbuffer_buffer() { counted_dtor<stat::output::shbuffer_buffer>(this, stat_enabled_, accounted_); }

sh_block shbuffer_buffer::next()
{
    if (consumed_)
        return logged_next(this, end_mark());
    consumed_ = true;
    return logged_next(this,
                       std::make_shared<shared_data_data_block>(buffer_->data(), buffer_->size(), shared_from_this()));
}

runtime::lstr_t shbuffer_buffer::next_view(std::shared_ptr<void>& owner)
{
    log_buffer_line(this, "next", consumed_ ? 0 : buffer_->size(), 'b', typeid(*this));
    if (consumed_ || !buffer_->size()) {
        consumed_ = true;
        owner.reset();
        return {};
    }
    consumed_ = true;
    owner = shared_from_this();
    return runtime::lstr_t(buffer_->data(), buffer_->size());
}

void shbuffer_buffer::seek_start()
{
    consumed_ = false;
    log_buffer_seek(this, typeid(*this));
}

void shbuffer_buffer::preview(std::string& out, size_t limit) const
{
    preview_bytes(out, runtime::lstr_t(buffer_->data(), buffer_->size()), limit);
}

// ---- files ----

file_buffer::file_buffer(const std::string& path) : path_(path)
{
    if (!runtime::file::sys_open(fd_, path_.c_str(), runtime::file::of_read, 0)) {
        const int error = errno;
        fd_ = -1;
        exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s", path_.c_str(),
                                                             runtime::errno_text(error).c_str());
    }
    const int64_t size = runtime::file::sys_fsize(fd_);
    size_ = remaining_ = size > 0 ? static_cast<uint64_t>(size) : 0;
    counted_ctor<stat::output::file_buffer>(this, stat_enabled_, accounted_, sizeof(*this) + path_.size());
}

file_buffer::~file_buffer()
{
    if (fd_ != -1)
        runtime::file::sys_close(fd_);
    counted_dtor<stat::output::file_buffer>(this, stat_enabled_, accounted_);
}

sh_block file_buffer::next()
{
    if (remaining_ == 0)
        return logged_next(this, end_mark());
    const size_t length = static_cast<size_t>(std::min<uint64_t>(remaining_, block_size));
    std::unique_ptr<char[]> bytes(new char[length]);
    const ssize_t got = runtime::file::sys_read_all(fd_, bytes.get(), length);
    if (got < 0)
        exceptions_namespace::read_io_error_exception::raise("failed to read file \"%s\" because of %s", path_.c_str(),
                                                             runtime::errno_text(errno).c_str());
    if (static_cast<size_t>(got) != length)
        exceptions_namespace::read_io_error_exception::raise(
            "failed to read file \"%s\" because of mismatch between requested size and data read", path_.c_str());
    remaining_ -= length;
    return logged_next(this, std::make_shared<buffer>(std::move(bytes), length));
}

void file_buffer::seek_start()
{
    if (runtime::file::sys_seek(fd_, 0, SEEK_SET) < 0)
        exceptions_namespace::read_io_error_exception::raise("failed to rewind file \"%s\" because of %s",
                                                             path_.c_str(), runtime::errno_text(errno).c_str());
    remaining_ = size_;
    log_buffer_seek(this, typeid(*this));
}

void file_buffer::preview(std::string& out, size_t) const
{
    out += "file://";
    out += path_;
}

file_buffer::buffer::buffer(std::unique_ptr<char[]> bytes, size_t length)
    : basic_block(bytes.get(), length), bytes_(std::move(bytes)),
      stat_enabled_(runtime::monitoring::stat::enabled_s_)
{
    if (stat_enabled_)
        stat::output::file_buffer::count_ctor(view.len);
}

file_buffer::buffer::~buffer()
{
    if (stat_enabled_)
        stat::output::file_buffer::count_dtor(view.len);
}

void file_buffer::buffer::refuse() const
{
    exceptions_namespace::BUG_exception::raise("%s invalid method called", demangled(typeid(*this)).c_str());
}

void file_buffer::buffer::resize(size_t) { refuse(); }
size_t file_buffer::buffer::size() const { refuse(); }
const char* file_buffer::buffer::data() const { refuse(); }

// ---- notifications ----

sh_block signal_buffer_base::next()
{
    if (!fired_) {
        fired_ = true;
        if (callback_)
            callback_();
    }
    return logged_next(this, end_mark());
}

signal_buffer::signal_buffer(const std::function<void()>& callback) : signal_buffer_base(callback)
{
    counted_ctor<stat::output::signal_buffer>(this, stat_enabled_, accounted_, sizeof(*this));
}

signal_buffer::~signal_buffer() { counted_dtor<stat::output::signal_buffer>(this, stat_enabled_, accounted_); }

request_buffer_and_callback::request_buffer_and_callback(request_queue&& queue, const std::function<void()>& callback)
    : request_buffer_base(std::move(queue)), signal_buffer_base(callback)
{
    counted_ctor<stat::output::request_and_signal_buffer>(this, stat_enabled_, accounted_,
                                                          sizeof(*this) + queue_.total_size());
}

request_buffer_and_callback::request_buffer_and_callback(request_queue&& queue, std::function<void()>&& callback)
    : request_buffer_base(std::move(queue)), signal_buffer_base(std::move(callback))
{
    counted_ctor<stat::output::request_and_signal_buffer>(this, stat_enabled_, accounted_,
                                                          sizeof(*this) + queue_.total_size());
}

request_buffer_and_callback::~request_buffer_and_callback()
{
    counted_dtor<stat::output::request_and_signal_buffer>(this, stat_enabled_, accounted_);
}

sh_block request_buffer_and_callback::next()
{
    sh_block block = request_buffer_base::next();
    if (!block->is_end())
        return block;
    signal_buffer_base::next();
    return end_mark();
}

runtime::lstr_t request_buffer_and_callback::next_view(std::shared_ptr<void>& owner)
{
    const runtime::lstr_t view = request_buffer_base::next_view(owner);
    if (view.len)
        return view;
    signal_buffer_base::next();
    return {};
}

void request_buffer_and_callback::seek_start()
{
    cursor_ = queue_.head();
    fired_ = false;
    log_buffer_seek(this, typeid(*this));
}

signal_event_on_destroy_buffer::signal_event_on_destroy_buffer(std::shared_ptr<runtime::syncers::event> event)
    : event_(std::move(event))
{
    log_buffer_line(this, "ctor", sizeof(*this), 'b', typeid(*this));
}

signal_event_on_destroy_buffer::~signal_event_on_destroy_buffer()
{
    try {
        if (event_)
            event_->set();
    } catch (...) {
    }
    log_buffer_line(this, "dtor", sizeof(*this), 'b', typeid(*this));
}

sh_block signal_event_on_destroy_buffer::next() { return logged_next(this, end_mark()); }

void signal_event_on_destroy_buffer::seek_start() { log_buffer_seek(this, typeid(*this)); }

// ---- helpers ----

shared_data make_request_buffer(request_queue&& queue, const std::function<void()>& callback)
{
    if (callback)
        return std::make_shared<request_buffer_and_callback>(std::move(queue), callback);
    return std::make_shared<request_buffer>(std::move(queue));
}

shared_data make_request_buffer(request_queue&& queue, std::function<void()>&& callback)
{
    if (callback)
        return std::make_shared<request_buffer_and_callback>(std::move(queue), std::move(callback));
    return std::make_shared<request_buffer>(std::move(queue));
}

void report_object_sizes(const std::function<void(const char*, size_t)>& report)
{
    report("stream: flush", sizeof(signal_event_on_destroy_buffer));
    report("stream: input", input::header_size());
    report("stream: output string", sizeof(string_buffer));
    report("stream: output request", sizeof(request_buffer));
    report("stream: output request_cb", sizeof(request_buffer_and_callback));
    report("stream: output sh_buffer", sizeof(shbuffer_buffer));
    report("stream: output file", sizeof(file_buffer));
    report("stream: output file::buf", sizeof(file_buffer::buffer));
    report("stream: output signal", sizeof(signal_buffer));
    report("stream: output ssl", sizeof(ssl_wrapper_t));
}

size_t buffers_size(const std::list<shared_data>& buffers)
{
    size_t total = 0;
    for (const auto& b : buffers)
        total += b->size();
    return total;
}

}  // namespace network::stream
