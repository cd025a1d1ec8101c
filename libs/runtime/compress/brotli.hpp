#pragma once
// runtime::brotli_t: a brotli encoder and decoder created on first use with a
// fixed quality and mode, whole-buffer and streaming calls, counted allocations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

namespace brotli {
// ZRVCSD_BROTLI_MEMORY_DEBUG, read at start-up: allocation debug lines.
extern bool memory_debug;
void read_switches();
}  // namespace brotli

namespace brotli::stat {
namespace compress { extern uint64_t size, size_out, time; }
namespace expand { extern uint64_t size, size_out, time; }
}  // namespace brotli::stat

class brotli_t {
public:
    brotli_t(uint32_t quality, uint32_t mode);
    ~brotli_t();
    brotli_t(const brotli_t&) = delete;
    brotli_t& operator=(const brotli_t&) = delete;

    bool compress(const runtime::lstr_t& input, std::string& output);
    // Largest expected size that decompress reserves memory for.
    static constexpr size_t max_expand = 256u << 20;

    // True only when exactly `expected` bytes came out; false without
    // reserving memory when `expected` passes max_expand.
    bool decompress(const runtime::lstr_t& input, size_t expected, std::string& output);
    // operation 0 flushes, 1 finishes, any other value processes.
    bool compress_stream(int operation, size_t* avail_in, const uint8_t** next_in, size_t* avail_out,
                         uint8_t** next_out);
    // False only for the library's error result.
    bool decompress_stream(size_t* avail_in, const uint8_t** next_in, size_t* avail_out, uint8_t** next_out);
    // The last decoder result of decompress_stream (BROTLI_DECODER_RESULT_*).
    int last_decoder_result() const;
    void set_size_hint(uint32_t size, bool open_ended);
    bool is_finished() const;
    int decoder_error() const;
    static const char* error_text(int code);
    static uint32_t version();
    void reset_encoder();
    void reset_decoder();

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace runtime
