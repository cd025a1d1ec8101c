#pragma once
// A sink for the body of one received command, used in place of memory. The
// base keeps the count of bytes handed to it; `put` counts, then writes.

#include <cstddef>
#include <cstdint>

namespace network::proto {

class body_writer_iface {
public:
    virtual ~body_writer_iface() = default;

    // Counts `length` bytes and hands them to `write`.
    void put(const char* data, size_t length)
    {
        count_ += length;
        write(data, length);
    }
    uint64_t count() const { return count_; }
    void set_count(uint64_t count) { count_ = count; }

    virtual void write(const char* data, size_t length) = 0;

private:
    uint64_t count_ = 0;
};

}  // namespace network::proto
