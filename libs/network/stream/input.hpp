#pragma once
// The receive buffer of a data socket: one allocation holds the header and
// the bytes. Its capacity is fixed when it is made; its size can only shrink.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "network/udp/ip_buffer.hpp"

namespace network::stream::stat::input {
extern uint64_t ctors, dtors, size;  // size: header plus bytes of live counted buffers
}

namespace network::stream {

class input final : public ip::detail::buffer_base {
public:
    // Throws std::bad_alloc when the block cannot be allocated.
    static std::shared_ptr<input> make(size_t capacity);
    static constexpr size_t header_size() { return sizeof(input); }

    ~input() override;
    // Growing is an internal error ("input buffer cannot be resized").
    void resize(size_t n) override;
    size_t size() const override { return size_; }
    const char* data() const override { return reinterpret_cast<const char*>(this + 1); }
    char* data() { return reinterpret_cast<char*>(this + 1); }

private:
    input(size_t capacity, bool counted) : counted_(counted), size_(static_cast<uint32_t>(capacity)) {}
    bool counted_;
    uint32_t size_;
};

}  // namespace network::stream
