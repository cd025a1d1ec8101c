#include "network/layers/zlib_filters.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include "network/queue/cache.hpp"
#include "network/queue/requests.hpp"
#include "runtime/compress/zstream.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/shared_text.hpp"

namespace logging = runtime::logging;
using runtime::z_stream_t;

namespace network {

namespace layers {
bool zfilter_debug = false;
}  // namespace layers

namespace {

constexpr size_t chunk_size = 8192;
// Largest input handed to zlib in one call (its counts are 32-bit).
constexpr size_t max_feed = size_t(1) << 30;

logging::handle_t debug_handle()
{
    return layers::zfilter_debug ? logging::is_logged(logging::SS_ZLIB, logging::LL_ERROR) : 0;
}

// "<what> <n> bytes<tail>"
void log_size(const char* what, size_t n, const char* tail = "")
{
    if (auto h = debug_handle())
        logging::message(h, "%s %u bytes%s", what, static_cast<unsigned>(n), tail);
}

Bytef* input_bytes(const queue::request* r) { return reinterpret_cast<Bytef*>(const_cast<char*>(r->data())); }

}  // namespace

// ---- deflate ----

zlib_deflate_filter::zlib_deflate_filter(int level)
{
    z_stream_t::set_allocator(&stream_);
    if (deflateInit2(&stream_, level, Z_DEFLATED, runtime::zstream::window_bits, runtime::zstream::memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        z_stream_t::release_allocator(&stream_);
        exceptions_namespace::zstream_error_exception::raise("unable to create deflate filter");
    }
}

zlib_deflate_filter::~zlib_deflate_filter()
{
    deflateEnd(&stream_);
    z_stream_t::release_allocator(&stream_);
}

// Compresses the input at hand into 8192-byte shared arrays, one request each.
void zlib_deflate_filter::drain(int flush, request_queue& out)
{
    do {
        runtime::shared_char_array array(new char[chunk_size]);
        stream_.next_out = reinterpret_cast<Bytef*>(array.get());
        stream_.avail_out = chunk_size;
        const int rc = z_stream_t::deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR)
            exceptions_namespace::zstream_error_exception::raise("unable to deflate data because of %s",
                                                                 z_stream_t::error_text(rc).c_str());
        const size_t n = chunk_size - stream_.avail_out;
        log_size("Deflate out", n);
        if (n != 0)
            out.append(impl::make_request_from_sptr(std::move(array), n));
    } while (stream_.avail_out == 0);
}

request_queue zlib_deflate_filter::transform(request_queue& in)
{
    request_queue out;
    for (queue::request* r = in.head(); r; r = r->next) {
        const bool flush = r->has_callback();
        log_size("Deflate transform", r->size(), flush ? " and flush" : " and no flush");
        Bytef* next = input_bytes(r);
        size_t left = r->size();
        do {
            const size_t n = std::min(left, max_feed);
            stream_.next_in = next;
            stream_.avail_in = static_cast<uInt>(n);
            next += n;
            left -= n;
            drain(flush && left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH, out);
        } while (left != 0);
        stream_.next_in = nullptr;
        if (flush) {
            if (out.empty())
                out.append(queue::cache::cache::alloc(0));
            // Runs once the compressed bytes holding this request are written.
            out.tail()->take_callback(*r);
        }
    }
    return out;
}

request_queue zlib_deflate_filter::flush()
{
    if (auto h = debug_handle())
        logging::message(h, "Deflate flush");
    request_queue out;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    drain(Z_SYNC_FLUSH, out);
    return out;
}

// ---- inflate ----

zlib_inflate_filter::zlib_inflate_filter(size_t delivery_cap) : delivery_cap_(delivery_cap)
{
    z_stream_t::set_allocator(&stream_);
    if (inflateInit2(&stream_, runtime::zstream::window_bits) != Z_OK) {
        z_stream_t::release_allocator(&stream_);
        exceptions_namespace::zstream_error_exception::raise("unable to create inflate filter");
    }
}

zlib_inflate_filter::~zlib_inflate_filter()
{
    inflateEnd(&stream_);
    z_stream_t::release_allocator(&stream_);
}

request_queue zlib_inflate_filter::transform(request_queue& in)
{
    request_queue out;
    size_t delivered = 0;
    for (queue::request* r = in.head(); r; r = r->next) {
        log_size("Inflate transform", r->size(), " and no flush");
        Bytef* next = input_bytes(r);
        size_t left = r->size();
        while (left != 0) {
            if (ended_)
                throw incoming_filter_error("unable to inflate received data because of data after the end of the "
                                            "compressed stream");
            const size_t n = std::min(left, max_feed);
            stream_.next_in = next;
            stream_.avail_in = static_cast<uInt>(n);
            int rc;
            do {
                runtime::shared_char_array array(new char[chunk_size]);
                stream_.next_out = reinterpret_cast<Bytef*>(array.get());
                stream_.avail_out = chunk_size;
                rc = z_stream_t::inflate(&stream_, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                    std::string text = "unable to inflate received data because of " + z_stream_t::error_text(rc);
                    if (stream_.msg)
                        text += std::string(": ") + stream_.msg;
                    throw incoming_filter_error(text);
                }
                const size_t produced = chunk_size - stream_.avail_out;
                log_size("Inflate out", produced);
                delivered += produced;
                if (delivered > delivery_cap_)
                    throw incoming_filter_error("unable to inflate received data because of more than " +
                                                std::to_string(delivery_cap_) + " bytes in one delivery");
                if (produced != 0)
                    out.append(impl::make_request_from_sptr(std::move(array), produced));
                if (rc == Z_STREAM_END)
                    ended_ = true;
            } while (rc == Z_OK && stream_.avail_out == 0);
            const size_t consumed = n - stream_.avail_in;
            next += consumed;
            left -= consumed;
            if (!ended_ && consumed != n)
                // Z_BUF_ERROR with input left: the stream cannot go on.
                throw incoming_filter_error("unable to inflate received data because of " +
                                            z_stream_t::error_text(Z_BUF_ERROR));
        }
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
    }
    return out;
}

std::shared_ptr<outcoming_filter> make_zlib_deflate_filter(int level)
{
    return std::make_shared<zlib_deflate_filter>(level);
}

std::shared_ptr<incoming_filter> make_zlib_inflate_filter() { return std::make_shared<zlib_inflate_filter>(); }

}  // namespace network
