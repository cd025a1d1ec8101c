#include "runtime/compress/zstream.hpp"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/process/switches.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/process/process.hpp"
#include "runtime/debug/alloc.hpp"
#include "runtime/detail/alloc_debug.hpp"
#include "runtime/text/hex.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;

namespace runtime {

namespace zstream {
bool debug_zstream = false;
bool debug_memory = false;
int window_bits = 15;
int memory_level = 7;

void read_switches()
{
    debug_zstream = switches::read_flag("ZRVCSD_DEBUG_ZSTREAM");
    debug_memory = switches::read_flag("ZRVCSD_DEBUG_ZLIB_MEMORY");
    window_bits = static_cast<int>(switches::read_number("ZRVCSD_ZLIB_WINDOW_SIZE"));
    memory_level = static_cast<int>(switches::read_number("ZRVCSD_ZLIB_MEMORY_LEVEL"));
}

namespace stat {
namespace inflate { uint64_t size, size_out, time; }
namespace deflate { uint64_t size, size_out, time; }
}  // namespace stat
}  // namespace zstream

namespace {

voidpf counting_alloc(voidpf opaque, uInt items, uInt size)
{
    void* block = std::malloc(static_cast<size_t>(items) * size);
    if (zstream::debug_memory && opaque)
        detail::alloc_debug::on_alloc(logging::SS_ZLIB, opaque, block,
                                      static_cast<z_stream_t::statistics_t*>(opaque)->allocated,
                                      static_cast<z_stream_t::statistics_t*>(opaque)->peak);
    return block;
}

void counting_free(voidpf opaque, voidpf block)
{
    if (zstream::debug_memory && opaque)
        detail::alloc_debug::on_free(logging::SS_ZLIB, opaque, block,
                                     static_cast<z_stream_t::statistics_t*>(opaque)->allocated);
    std::free(block);
}

void log_peak(const z_stream_t::statistics_t* s)
{
    if (zstream::debug_memory && s)
        detail::alloc_debug::log_peak(logging::SS_ZLIB, s, s->peak, s->allocated);
}

int timed_call(z_stream* stream, int flush, bool compress)
{
    using namespace zstream::stat;
    monitoring::scope_t scope(compress ? &deflate::time : &inflate::time);
    const uInt in_before = stream->avail_in, out_before = stream->avail_out;
    const int rc = compress ? ::deflate(stream, flush) : ::inflate(stream, flush);
    if (scope.active) {
        atomic_add64(compress ? &deflate::size : &inflate::size, in_before - stream->avail_in);
        atomic_add64(compress ? &deflate::size_out : &inflate::size_out, out_before - stream->avail_out);
    }
    return rc;
}

}  // namespace

z_stream_t::z_stream_t() = default;

z_stream_t::~z_stream_t() { end(); }

z_stream_t::statistics_t* z_stream_t::set_allocator()
{
    release_statistics();
    statistics_ = new statistics_t();
    stream_.zalloc = counting_alloc;
    stream_.zfree = counting_free;
    stream_.opaque = statistics_;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.next_out = nullptr;
    stream_.avail_out = 0;
    return statistics_;
}

void z_stream_t::set_allocator(z_stream* stream)
{
    stream->zalloc = counting_alloc;
    stream->zfree = counting_free;
    stream->opaque = new statistics_t();
}

void z_stream_t::release_allocator(z_stream* stream) noexcept
{
    auto* s = static_cast<statistics_t*>(stream->opaque);
    log_peak(s);
    delete s;
    stream->opaque = nullptr;
}

void z_stream_t::init(bool deflate)
{
    end();
    set_allocator();
    deflate_ = deflate;
    operation_ = deflate ? "deflate" : "inflate";
    const int rc = deflate ? deflateInit2(&stream_, 9, Z_DEFLATED, zstream::window_bits, zstream::memory_level,
                                          Z_DEFAULT_STRATEGY)
                           : inflateInit2(&stream_, zstream::window_bits);
    if (rc != Z_OK) {
        release_statistics();
        check(rc, operation_, stream_.msg, -1, 0);
    }
    initialised_ = true;
}

void z_stream_t::end() noexcept
{
    if (initialised_) {
        if (deflate_)
            deflateEnd(&stream_);
        else
            inflateEnd(&stream_);
        initialised_ = false;
    }
    release_statistics();
}

void z_stream_t::release_statistics() noexcept
{
    if (!statistics_)
        return;
    log_peak(statistics_);
    delete statistics_;
    statistics_ = nullptr;
    stream_.opaque = nullptr;
}

int z_stream_t::inflate(int flush) { return timed_call(&stream_, flush, false); }
int z_stream_t::deflate(int flush) { return timed_call(&stream_, flush, true); }
int z_stream_t::inflate(z_stream* stream, int flush) { return timed_call(stream, flush, false); }
int z_stream_t::deflate(z_stream* stream, int flush) { return timed_call(stream, flush, true); }

std::string z_stream_t::unpack(const runtime::lstr_t& input, size_t cap, bool allow_truncated)
{
    std::string result;
    if (input.empty())
        return result;
    init(false);
    struct ender_t {
        z_stream_t* self;
        ~ender_t() { self->end(); }
    } ender{this};
    // Output goes straight into the result, which grows by doubling from a
    // guess bounded by the cap; nothing beyond the cap is ever reserved.
    constexpr size_t chunk = 131072;
    size_t filled = 0;
    result.resize(std::min(cap, std::max(chunk, static_cast<size_t>(input.len) * 4)));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.ptr));
    stream_.avail_in = input.len;
    input_length_ = input.len;
    // Before inflate the line ends in "IN", after it in "RC=" and the result.
    auto debug = [&](bool before, int rc) {
        if (!zstream::debug_zstream)
            return;
        errno_guard_t guard;
        if (auto h = logging::is_logged(logging::SS_ZLIB, logging::LL_ERROR))
            logging::message(h, "z_stream_t::unpack: next_in=%s avail_in=%011u next_out=%s avail_out=%011u %s",
                             hex_text(stream_.next_in).c_str(), stream_.avail_in,
                             hex_text(stream_.next_out).c_str(), stream_.avail_out,
                             before ? "IN" : ("RC=" + std::to_string(rc)).c_str());
    };
    for (;;) {
        if (filled == result.size()) {
            if (result.size() >= cap)
                zstream_error_exception::raise("inflate output exceeds the limit of %zu bytes (position #%lld)", cap,
                                               static_cast<long long>(input_length_) - stream_.avail_in);
            result.resize(std::min(cap, result.size() * 2));
        }
        const size_t room = std::min<size_t>(result.size() - filled, UINT32_MAX);
        stream_.next_out = reinterpret_cast<Bytef*>(result.data() + filled);
        stream_.avail_out = static_cast<uInt>(room);
        debug(true, 0);
        const int rc = inflate(Z_FINISH);
        debug(false, rc);
        const size_t produced = room - stream_.avail_out;
        filled += produced;
        if (produced && zstream::debug_zstream) {
            errno_guard_t guard;
            if (auto h = logging::is_logged(logging::SS_ZLIB, logging::LL_ERROR))
                logging::message(h, "z_stream_t::unpack: write %u bytes", static_cast<unsigned>(produced));
        }
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_OK)
            continue;
        if (rc == Z_BUF_ERROR) {
            if (stream_.avail_out == 0)
                continue;  // the output space was the limit
            if (allow_truncated)
                break;
            check(rc, operation_, "unexpected end of stream", input_length_, stream_.avail_in);
        }
        check(rc, operation_, stream_.msg, input_length_, stream_.avail_in);
    }
    result.resize(filled);
    return result;
}

void z_stream_t::check(int code, const char* operation, const char* context, int64_t total, int64_t remaining)
{
    if (code == Z_OK)
        return;
    if (zstream::debug_zstream) {
        errno_guard_t guard;
        if (auto h = logging::is_logged(logging::SS_ZLIB, logging::LL_DEBUG3))
            logging::message(h, "Compressor: Generate exception");
    }
    const int saved = errno;
    const int64_t position = total - remaining;
    std::string suffix;
    if (context && *context) {
        suffix = " (";
        suffix += context;
        if (position >= 0)
            suffix += ", position #" + std::to_string(position);
    } else if (position >= 0) {
        suffix = " (position #" + std::to_string(position);
    }
    if (!suffix.empty())
        suffix += ")";
    const char* s = suffix.c_str();
    switch (code) {
    case Z_STREAM_END: zstream_error_exception::raise("%s stream end%s", operation, s);
    case Z_NEED_DICT: zstream_error_exception::raise("%s stream needs dictionary%s", operation, s);
    case Z_ERRNO: compress_exception::raise("%s filesystem error%s, %s", operation, s, errno_text(saved).c_str());
    case Z_STREAM_ERROR: zstream_error_exception::raise("%s stream state is inconsistent%s", operation, s);
    case Z_DATA_ERROR: zstream_error_exception::raise("%s data stream error%s", operation, s);
    case Z_MEM_ERROR: compress_exception::raise("no enough memory for %s init%s", operation, s);
    case Z_BUF_ERROR: compress_exception::raise("no %s progress is possible%s", operation, s);
    case Z_VERSION_ERROR: BUG_exception::raise("%s invalid library version%s", operation, s);
    default: zstream_error_exception::raise("unknown %s init return code %d%s", operation, code, s);
    }
}

std::string z_stream_t::error_text(int code)
{
    errno_guard_t guard;
    const int saved = errno;
    std::string text;
    switch (code) {
    case Z_OK: text = "No error"; break;
    case Z_STREAM_END: text = "Data stream end"; break;
    case Z_NEED_DICT: text = "Need dictionary"; break;
    case Z_ERRNO: text = "System error (" + errno_text(saved) + ")"; break;
    case Z_STREAM_ERROR: text = "Inconsistent data stream state"; break;
    case Z_DATA_ERROR: text = "Corrupted data stream"; break;
    case Z_MEM_ERROR: text = "No enough memory"; break;
    case Z_BUF_ERROR: text = "No buffer to do any output"; break;
    case Z_VERSION_ERROR: text = "Invalid library version"; break;
    default: text = "unknown error"; break;
    }
    text += " (zlib error code " + std::to_string(code) + ")";
    return text;
}

const char* signal_text(int signal) { return runtime::process::signal_name(signal); }

void log_text_lines(logging::handle_t handle, const runtime::lstr_t& text)
{
    std::string_view rest = text.view();
    while (!rest.empty()) {
        const size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        logging::message(handle, "%.*s", static_cast<int>(line.size()), line.data());
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
}

void log_line_trace3(const char* text)
{
    errno_guard_t guard;
    if (auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_TRACE3))
        logging::message(h, "%s", text);
}

namespace alloc {

void log_stats(logging::handle_t handle)
{
    if (!handle)
        return;
    stats_print(
        [](void* opaque, const char* text) {
            log_text_lines(static_cast<logging::handle_t>(reinterpret_cast<uintptr_t>(opaque)), runtime::lstr_t(text));
        },
        reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), "");
}

}  // namespace alloc

}  // namespace runtime
