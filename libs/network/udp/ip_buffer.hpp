#pragma once
// Datagram buffers: a shared byte vector with a size, the unit in which
// datagrams are read and sent. Stream buffers read it too (shbuffer_buffer),
// and file blocks implement it.
//
// ip::buffer<S, T> is the concrete form: it keeps statistics group S
// (ctors, dtors, size) up to date while the monitoring switch was on when it
// was made; T is the final class, whose size is counted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/debug/monitoring.hpp"

namespace network::ip {

using vbuffer = std::vector<char>;
using sh_vbuffer = std::shared_ptr<vbuffer>;

namespace detail {
class buffer_base {
public:
    virtual ~buffer_base() = default;
    virtual void resize(size_t size) = 0;
    virtual size_t size() const = 0;
    virtual const char* data() const = 0;
};

// The shared vector and the statistics flag taken at construction.
class buffer : public buffer_base {
public:
    void resize(size_t size) override { data_->resize(size); }
    size_t size() const override { return data_->size(); }
    const char* data() const override { return data_->data(); }
    char* mutable_data() { return data_->data(); }
    const sh_vbuffer& vector() const { return data_; }

protected:
    explicit buffer(sh_vbuffer data) : data_(std::move(data)) {}
    sh_vbuffer data_;
    bool stat_ = runtime::monitoring::stat::enabled_s_;
};

// One statistics group: constructions, destructions, bytes held.
struct stat_group {
    std::atomic<uint64_t> ctors{0}, dtors{0}, size{0};
};

template <class S, class T, class B>
class sized_buffer : public B {
public:
    ~sized_buffer() override
    {
        if (this->stat_) {
            S::group.dtors.fetch_add(1);
            S::group.size.fetch_sub(this->data_->size() + sizeof(T));
        }
    }
    void resize(size_t size) override
    {
        const size_t old = this->data_->size();
        B::resize(size);
        if (this->stat_) {
            S::group.size.fetch_sub(old);
            S::group.size.fetch_add(size);
        }
    }

protected:
    explicit sized_buffer(sh_vbuffer data) : B(std::move(data))
    {
        if (this->stat_) {
            S::group.ctors.fetch_add(1);
            S::group.size.fetch_add(this->data_->size() + sizeof(T));
        }
    }
};
}  // namespace detail

using sh_buffer = std::shared_ptr<detail::buffer_base>;

template <class S, class T>
class buffer : public detail::sized_buffer<S, T, detail::buffer> {
    using base = detail::sized_buffer<S, T, detail::buffer>;

public:
    // Empty.
    buffer() : base(std::make_shared<vbuffer>()) {}
    // `size` zero bytes.
    explicit buffer(size_t size) : base(std::make_shared<vbuffer>(size)) {}
    // A copy of the bytes.
    explicit buffer(const vbuffer& bytes) : base(std::make_shared<vbuffer>(bytes)) {}
    // Takes over the vector (shared with whoever else holds it).
    explicit buffer(sh_vbuffer&& bytes) : base(bytes ? std::move(bytes) : std::make_shared<vbuffer>()) {}
    // Shares another buffer's vector.
    explicit buffer(const detail::buffer& other) : base(other.vector()) {}
    buffer(const buffer& other) : base(other.vector()) {}
    buffer& operator=(const buffer&) = delete;
};

}  // namespace network::ip
