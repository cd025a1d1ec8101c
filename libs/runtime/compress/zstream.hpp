#pragma once
// runtime::z_stream_t: a zlib stream with a counting allocator, statistics-
// keeping inflate/deflate and the mapping of zlib result codes onto the
// runtime's exceptions (used by the gzip file back end and the network filters).

#include <zlib.h>

#include <cstdint>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {

namespace zstream {
// Switches, read once before main (read_switches) and by tests after setenv.
extern bool debug_zstream;    // ZRVCSD_DEBUG_ZSTREAM
extern bool debug_memory;     // ZRVCSD_DEBUG_ZLIB_MEMORY
extern int window_bits;       // ZRVCSD_ZLIB_WINDOW_SIZE, at most 15
extern int memory_level;      // ZRVCSD_ZLIB_MEMORY_LEVEL, at most 9
void read_switches();

namespace stat {
namespace inflate { extern uint64_t size, size_out, time; }
namespace deflate { extern uint64_t size, size_out, time; }
}  // namespace stat

// Largest result unpack() builds unless the caller names another cap.
constexpr size_t default_unpack_cap = 256u << 20;
}  // namespace zstream

class z_stream_t {
public:
    struct statistics_t {
        uint32_t allocated = 0;
        uint32_t peak = 0;
    };

    z_stream_t();
    ~z_stream_t();
    z_stream_t(const z_stream_t&) = delete;
    z_stream_t& operator=(const z_stream_t&) = delete;

    statistics_t* set_allocator();
    void init(bool deflate);
    void end() noexcept;
    void release_statistics() noexcept;
    int inflate(int flush);
    int deflate(int flush);

    // Inflates a whole zlib stream. Raises when the result would pass `cap`
    // bytes, on corrupt input, and on a truncated stream unless
    // `allow_truncated` is set (then the decodable prefix is returned).
    std::string unpack(const runtime::lstr_t& input, size_t cap = zstream::default_unpack_cap,
                       bool allow_truncated = false);

    // Returns for Z_OK; raises the exception that the code selects otherwise.
    static void check(int code, const char* operation, const char* context, int64_t total, int64_t remaining);
    static std::string error_text(int code);
    static const char* version() { return zlibVersion(); }
    static int pending(z_stream* stream, unsigned* bytes, int* bits) { return deflatePending(stream, bytes, bits); }

    // Forms for streams the caller owns (the network library's filters).
    static void set_allocator(z_stream* stream);
    static void release_allocator(z_stream* stream) noexcept;
    static int inflate(z_stream* stream, int flush);
    static int deflate(z_stream* stream, int flush);

    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    statistics_t* statistics_ = nullptr;
    uint32_t input_length_ = 0;
    bool deflate_ = false;
    bool initialised_ = false;
    const char* operation_ = "inflate";
};

// strsignal(3) text, valid in the calling thread until its next call.
const char* signal_text(int signal);
// Logs a multi-line text through a handle, one message per line.
void log_text_lines(runtime::logging::handle_t handle, const runtime::lstr_t& text);
// Logs a text at TRACE3 under Process.
void log_line_trace3(const char* text);

namespace alloc {
// With a non-null handle, has the allocator library print its statistics
// into the log, one message per line.
void log_stats(runtime::logging::handle_t handle);
}  // namespace alloc

}  // namespace runtime
