#pragma once
// The datagram-buffer interface that stream buffers read (shbuffer_buffer)
// and that file blocks implement: a shared byte buffer with a size. The
// datagram socket's concrete buffer kinds implement it as well.

#include <cstddef>
#include <memory>

namespace network::ip {

namespace detail {
class buffer_base {
public:
    virtual ~buffer_base() = default;
    virtual void resize(size_t size) = 0;
    virtual size_t size() const = 0;
    virtual const char* data() const = 0;
};
}  // namespace detail

using sh_buffer = std::shared_ptr<detail::buffer_base>;

}  // namespace network::ip
