#include "runtime/compress/brotli.hpp"
#include "runtime/threads/atomic.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdlib>

#include "runtime/detail/alloc_debug.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/debug/monitoring.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;

namespace runtime {

namespace brotli {
bool memory_debug = false;
void read_switches() { memory_debug = switches::read_flag("ZRVCSD_BROTLI_MEMORY_DEBUG"); }
}  // namespace brotli

namespace brotli::stat {
namespace compress { uint64_t size, size_out, time; }
namespace expand { uint64_t size, size_out, time; }
}  // namespace brotli::stat

struct brotli_t::impl {
    BrotliEncoderState* encoder = nullptr;
    BrotliDecoderState* decoder = nullptr;
    uint32_t allocated = 0;
    uint32_t peak = 0;
    uint32_t quality;
    uint32_t mode;
    bool memory_debug;
    BrotliDecoderResult last_result = BROTLI_DECODER_RESULT_SUCCESS;

    impl(uint32_t q, uint32_t m) : quality(q), mode(m), memory_debug(brotli::memory_debug) {}

    static void* alloc(void* opaque, size_t size)
    {
        void* block = std::malloc(size);
        auto* self = static_cast<impl*>(opaque);
        if (self->memory_debug)
            detail::alloc_debug::on_alloc(logging::SS_BROTLI, self, block, self->allocated, self->peak);
        return block;
    }

    static void dealloc(void* opaque, void* block)
    {
        auto* self = static_cast<impl*>(opaque);
        if (self->memory_debug)
            detail::alloc_debug::on_free(logging::SS_BROTLI, self, block, self->allocated);
        std::free(block);
    }

    void need_encoder()
    {
        if (encoder)
            return;
        encoder = BrotliEncoderCreateInstance(alloc, dealloc, this);
        if (!encoder)
            brotli_exception::raise("unable to create brotli encoder (no enough memory?)");
        if (!BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, quality))
            brotli_exception::raise("unable to set brotli encoder quality to %u", quality);
        if (!BrotliEncoderSetParameter(encoder, BROTLI_PARAM_MODE, mode))
            brotli_exception::raise("unable to set brotli encoder mode to %u", mode);
    }

    void need_decoder()
    {
        if (decoder)
            return;
        decoder = BrotliDecoderCreateInstance(alloc, dealloc, this);
        if (!decoder)
            brotli_exception::raise("unable to create brotli decoder (no enough memory?)");
    }

    void drop_encoder()
    {
        if (encoder)
            BrotliEncoderDestroyInstance(encoder);
        encoder = nullptr;
    }

    void drop_decoder()
    {
        if (decoder)
            BrotliDecoderDestroyInstance(decoder);
        decoder = nullptr;
    }
};

brotli_t::brotli_t(uint32_t quality, uint32_t mode) : impl_(std::make_unique<impl>(quality, mode)) {}

brotli_t::~brotli_t()
{
    {
        monitoring::scope_t scope(&brotli::stat::compress::time);
        impl_->drop_encoder();
    }
    {
        monitoring::scope_t scope(&brotli::stat::expand::time);
        impl_->drop_decoder();
    }
    if (impl_->memory_debug)
        detail::alloc_debug::log_peak(logging::SS_BROTLI, impl_.get(), impl_->peak, impl_->allocated);
}

bool brotli_t::compress(const runtime::lstr_t& input, std::string& output)
{
    monitoring::scope_t scope(&brotli::stat::compress::time);
    impl_->need_encoder();
    if (!BrotliEncoderSetParameter(impl_->encoder, BROTLI_PARAM_SIZE_HINT, input.len))
        brotli_exception::raise("unable to set stream size hint to %u", input.len);
    output.resize(BrotliEncoderMaxCompressedSize(input.size()));
    size_t size = output.size();
    const bool ok = !output.empty() &&
                    BrotliEncoderCompress(static_cast<int>(impl_->quality), 22, static_cast<BrotliEncoderMode>(impl_->mode),
                                          input.size(), reinterpret_cast<const uint8_t*>(input.ptr), &size,
                                          reinterpret_cast<uint8_t*>(output.data()));
    if (ok) {
        output.resize(size);
        return true;
    }
    std::string().swap(output);
    return false;
}

bool brotli_t::decompress(const runtime::lstr_t& input, size_t expected, std::string& output)
{
    if (expected > max_expand)
        return false;
    monitoring::scope_t scope(&brotli::stat::expand::time);
    impl_->need_decoder();
    output.resize(expected);
    size_t size = expected;
    const auto rc = BrotliDecoderDecompress(input.size(), reinterpret_cast<const uint8_t*>(input.ptr), &size,
                                            reinterpret_cast<uint8_t*>(output.data()));
    return rc == BROTLI_DECODER_RESULT_SUCCESS && size == expected;
}

bool brotli_t::compress_stream(int operation, size_t* avail_in, const uint8_t** next_in, size_t* avail_out,
                               uint8_t** next_out)
{
    monitoring::scope_t scope(&brotli::stat::compress::time);
    impl_->need_encoder();
    const BrotliEncoderOperation op = operation == 0   ? BROTLI_OPERATION_FLUSH
                                      : operation == 1 ? BROTLI_OPERATION_FINISH
                                                       : BROTLI_OPERATION_PROCESS;
    const size_t in_before = *avail_in, out_before = *avail_out;
    const bool ok = BrotliEncoderCompressStream(impl_->encoder, op, avail_in, next_in, avail_out, next_out, nullptr);
    if (scope.active) {
        atomic_add64(&brotli::stat::compress::size, in_before - *avail_in);
        atomic_add64(&brotli::stat::compress::size_out, out_before - *avail_out);
    }
    return ok;
}

bool brotli_t::decompress_stream(size_t* avail_in, const uint8_t** next_in, size_t* avail_out, uint8_t** next_out)
{
    monitoring::scope_t scope(&brotli::stat::expand::time);
    impl_->need_decoder();
    const size_t in_before = *avail_in, out_before = *avail_out;
    impl_->last_result = BrotliDecoderDecompressStream(impl_->decoder, avail_in, next_in, avail_out, next_out, nullptr);
    if (scope.active) {
        atomic_add64(&brotli::stat::expand::size, in_before - *avail_in);
        atomic_add64(&brotli::stat::expand::size_out, out_before - *avail_out);
    }
    return impl_->last_result != BROTLI_DECODER_RESULT_ERROR;
}

int brotli_t::last_decoder_result() const { return impl_->last_result; }

void brotli_t::set_size_hint(uint32_t size, bool open_ended)
{
    impl_->need_encoder();
    const uint32_t hint = open_ended ? static_cast<uint32_t>(-1) : size;
    if (!BrotliEncoderSetParameter(impl_->encoder, BROTLI_PARAM_SIZE_HINT, hint))
        brotli_exception::raise("unable to set stream size hint to %u", hint);
}

bool brotli_t::is_finished() const { return impl_->encoder && BrotliEncoderIsFinished(impl_->encoder); }

int brotli_t::decoder_error() const { return impl_->decoder ? BrotliDecoderGetErrorCode(impl_->decoder) : 0; }

const char* brotli_t::error_text(int code)
{
    if (code == BROTLI_DECODER_NO_ERROR)
        return "No error";
    const char* text = BrotliDecoderErrorString(static_cast<BrotliDecoderErrorCode>(code));
    return text && *text ? text : "No error";
}

uint32_t brotli_t::version()
{
    const uint32_t v = BrotliEncoderVersion();
    return v ? v : BrotliDecoderVersion();
}

void brotli_t::reset_encoder()
{
    monitoring::scope_t scope(&brotli::stat::compress::time);
    impl_->drop_encoder();
}

void brotli_t::reset_decoder()
{
    monitoring::scope_t scope(&brotli::stat::expand::time);
    impl_->drop_decoder();
}

}  // namespace runtime
