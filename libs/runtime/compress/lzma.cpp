#include "runtime/compress/lzma.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

extern "C" {
#include "LzmaDec.h"
#include "LzmaEnc.h"
}

#include "runtime/threads/atomic.hpp"
#include "runtime/files/atomic_file.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_path.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/format.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/debug/monitoring.hpp"

using exceptions_namespace::compress_exception;

namespace runtime::lzma {

namespace stat {
namespace compress {
uint64_t time, size, size_out;
}
namespace expand {
uint64_t time, size, size_out;
}
}  // namespace stat

namespace {

// A declared size must stay below 4 GiB; the all-ones value means "unknown".
constexpr uint64_t size_limit = 0xFFFFFFFFull;
// Memory or disk reserved ahead of expansion never exceeds what the input can
// plausibly hold (LZMA packs at most about 7,000:1) nor this cap.
constexpr uint64_t max_ratio = 8192;
constexpr uint64_t reserve_cap = 64ull << 20;

constexpr uint64_t min_dictionary = 4096;
constexpr size_t buffer_step = 4096;      // buffer form's output step
constexpr size_t file_step = 65536;       // file forms' output buffer

void* sdk_alloc(void*, size_t size) { return size ? ::operator new[](size, std::nothrow) : nullptr; }
void sdk_free(void*, void* address) { ::operator delete[](address); }
ISzAlloc alloc = {sdk_alloc, sdk_free};

uint64_t read_le64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

constexpr uint64_t unknown_size = ~0ull;

// The declared size, refused when it does not fit the forms here; empty for
// a stream of unknown size, which only the file forms read.
std::optional<uint64_t> declared_size(const unsigned char* header)
{
    const uint64_t size = read_le64(header + LZMA_PROPS_SIZE);
    if (size == unknown_size)
        return std::nullopt;
    if (size >= size_limit + 1)
        compress_exception::raise("unable to decompress %llu bytes: sizes of 4 GiB or more are not supported",
                                  static_cast<unsigned long long>(size));
    return size;
}

uint64_t checked_size(const unsigned char* header)
{
    const std::optional<uint64_t> size = declared_size(header);
    if (!size)
        compress_exception::raise("unable to decompress data of unknown size");
    return *size;
}

// The most output a stream of this length can really hold.
uint64_t plausible_output(uint64_t declared, uint64_t stream_length)
{
    return std::min(declared, stream_length * max_ratio + buffer_step);
}

uint64_t reserve_for(uint64_t declared, uint64_t stream_length)
{
    return std::min(plausible_output(declared, stream_length), reserve_cap);
}

// Runs `body`; a runtime exception becomes compress_exception "<prefix>
// because of <its text>" with it as reason, any other standard exception the
// same text without reason.
template <class Body>
void translated(const std::string& prefix, Body&& body)
{
    try {
        body();
    } catch (const exceptions::impl::exception::shell& e) {
        compress_exception::raise_because(e, "%s because of %s", prefix.c_str(), e.what());
    } catch (const std::exception& e) {
        compress_exception::raise("%s because of %s", prefix.c_str(), e.what());
    }
}

std::string file_prefix(const char* verb, const char* path)
{
    return runtime::format("unable to %s file \"%s\"", verb, path);
}

[[noreturn]] void file_failure(const char* path, const char* why)
{
    compress_exception::raise("unable to decompress file \"%s\" because of %s", path, why);
}

struct input_stream_t {
    ISeqInStream vt;
    const unsigned char* data;
    size_t left;

    static SRes read(void* p, void* buf, size_t* size)
    {
        auto* self = static_cast<input_stream_t*>(p);
        const size_t n = std::min(*size, self->left);
        std::memcpy(buf, self->data, n);
        self->data += n;
        self->left -= n;
        *size = n;
        return SZ_OK;
    }
};

// Appends to a string; an exception (no memory) is kept and rethrown after the
// SDK call, which sees a failed write instead of an exception through C code.
struct output_stream_t {
    ISeqOutStream vt;
    std::string* out;
    std::exception_ptr failure;

    static size_t write(void* p, const void* buf, size_t size)
    {
        auto* self = static_cast<output_stream_t*>(p);
        try {
            self->out->append(static_cast<const char*>(buf), size);
            return size;
        } catch (...) {
            self->failure = std::current_exception();
            return 0;
        }
    }
};

}  // namespace

// One per compressing call.
class encoder_t {
public:
    explicit encoder_t(size_t length)
    {
        handle = LzmaEnc_Create(&alloc);
        if (!handle)
            compress_exception::raise("unable to create LZMA compression handle");
        LzmaEncProps_Init(&properties);
        SRes rc = LzmaEnc_SetProps(handle, &properties);
        if (rc != SZ_OK) {
            LzmaEnc_Destroy(handle, &alloc, &alloc);
            compress_exception::raise("unable to setup LZMA compression properties (lzma error: %d)", rc);
        }
        unsigned char props[LZMA_PROPS_SIZE];
        SizeT props_size = sizeof props;
        rc = LzmaEnc_WriteProperties(handle, props, &props_size);
        if (rc != SZ_OK) {
            LzmaEnc_Destroy(handle, &alloc, &alloc);
            compress_exception::raise("unable to write LZMA compression properties (lzma error: %d)", rc);
        }
        header.assign(reinterpret_cast<const char*>(props), props_size);
        for (int i = 0; i < 8; ++i)
            header += static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    }
    encoder_t(const encoder_t&) = delete;
    encoder_t& operator=(const encoder_t&) = delete;
    ~encoder_t() { LzmaEnc_Destroy(handle, &alloc, &alloc); }

    CLzmaEncHandle handle;
    CLzmaEncProps properties;
    std::string header;
};

// One SDK decoder state made from 5 property bytes. A stream never refers back
// further than the bytes it has produced, so the dictionary is cut down to
// `window` (the most output the call can accept), not sized by the header alone.
class decoder_t {
public:
    decoder_t(const unsigned char* props, uint64_t window)
    {
        unsigned char own[LZMA_PROPS_SIZE];
        std::memcpy(own, props, sizeof own);
        const uint32_t declared = uint32_t(own[1]) | uint32_t(own[2]) << 8 | uint32_t(own[3]) << 16 | uint32_t(own[4]) << 24;
        const uint32_t dictionary = static_cast<uint32_t>(std::min<uint64_t>(declared, std::max<uint64_t>(window, min_dictionary)));
        for (int i = 0; i < 4; ++i)
            own[1 + i] = static_cast<unsigned char>(dictionary >> (8 * i));
        LzmaDec_Construct(&state);
        const SRes rc = LzmaDec_Allocate(&state, own, LZMA_PROPS_SIZE, &alloc);
        if (rc == SZ_ERROR_UNSUPPORTED)
            compress_exception::raise("unable to set LZMA decompression properties");
        if (rc == SZ_ERROR_MEM)
            compress_exception::raise("unable to allocate LZMA decompression state");
        if (rc != SZ_OK)
            compress_exception::raise("unable to set LZMA decompression properties because of unknown error #%d", rc);
        LzmaDec_Init(&state);
    }
    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;
    ~decoder_t() { LzmaDec_Free(&state, &alloc); }

    // One decoder call; raises on an SDK error.
    ELzmaStatus decode(unsigned char* out, size_t& out_length, const unsigned char* in, size_t& in_length,
                       ELzmaFinishMode mode)
    {
        SizeT produced = out_length, consumed = in_length;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes rc = LzmaDec_DecodeToBuf(&state, out, &produced, in, &consumed, mode, &status);
        if (rc != SZ_OK)
            compress_exception::raise("unable to decompress buffer (lzma error: %d)", rc);
        out_length = produced;
        in_length = consumed;
        return status;
    }

    CLzmaDec state;
};

const char* version() { return "9.22"; }

size_t unpacked_size(const void* data, size_t length)
{
    if (length < header_size)
        compress_exception::raise("unable to get decompressed data size, not enough data for header (%lu)",
                                  static_cast<unsigned long>(length));
    return static_cast<size_t>(read_le64(static_cast<const unsigned char*>(data) + LZMA_PROPS_SIZE));
}

void expand(const void* data, size_t length, std::string& out)
{
    monitoring::scope_t scope(&stat::expand::time);
    unpacked_size(data, length);
    const auto* in = static_cast<const unsigned char*>(data);
    const uint64_t declared = checked_size(in);
    if (scope.active) {
        atomic_add64(&stat::expand::size, length);
        atomic_add64(&stat::expand::size_out, declared);
    }
    out.reserve(out.size() + reserve_for(declared, length - header_size));
    decoder_t decoder(in, plausible_output(declared, length - header_size));
    size_t consumed = header_size;
    uint64_t owed = declared;
    unsigned char buffer[buffer_step];
    do {
        size_t produced = std::min<uint64_t>(owed, buffer_step);
        size_t used = length - consumed;
        decoder.decode(buffer, produced, in + consumed, used, owed < buffer_step ? LZMA_FINISH_END : LZMA_FINISH_ANY);
        if (owed && !produced)
            compress_exception::raise("no data decompressed though some compressed data left (%lu bytes)",
                                      static_cast<unsigned long>(owed));
        owed -= produced;
        consumed += used;
        out.append(reinterpret_cast<const char*>(buffer), produced);
    } while (owed);
}

void expand(std::string& text)
{
    translated("unable to decompress data", [&] {
        const size_t skip = !text.empty() && text[0] == '\0' ? 1 : 0;
        std::string result;
        expand(text.data() + skip, text.size() - skip, result);
        text.swap(result);
    });
}

namespace {

// Streams the ".lzma" file `source` through a decoder, handing every expanded
// piece to `sink`, and returns the number of bytes expanded. `on_size`
// receives the declared size (empty when unknown) before any output. A
// stream of unknown size ends at its end marker and must stay below 4 GiB.
template <class OnSize, class Sink>
uint64_t expand_stream(const char* source, OnSize&& on_size, Sink&& sink)
{
    monitoring::scope_t scope(&stat::expand::time);
    // Opened once, never through a link, and read from that descriptor: a
    // FIFO or device at the name is refused without waiting on it.
    bool not_regular = false;
    const int fd = file::open_regular(source, O_RDONLY, 0, not_regular);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        file_failure(source, "file open error");
    }
    const file::fd_closer_t closer(fd);
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    uint64_t file_left = file_size;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[file_step]());
    std::unique_ptr<decoder_t> decoder;
    bool sized = true;
    // Bytes still due; without a declared size, the room left below 4 GiB.
    uint64_t owed = 0, expanded = 0;
    bool first = true, done = false;
    ELzmaFinishMode mode = LZMA_FINISH_ANY;
    file::read_blocks(fd, source, [&](const char* data, size_t length) {
        const auto* in = reinterpret_cast<const unsigned char*>(data);
        if (first) {
            if (file_left <= header_size || length < header_size)
                file_failure(source, "file corrupt");
            unpacked_size(in, header_size);
            const std::optional<uint64_t> declared = declared_size(in);
            sized = declared.has_value();
            owed = sized ? *declared : size_limit;
            decoder = std::make_unique<decoder_t>(in, plausible_output(owed, file_size - header_size));
            on_size(declared, sized ? reserve_for(owed, file_size - header_size) : 0);
            if (scope.active) {
                atomic_add64(&stat::expand::size, file_size);
                if (sized)
                    atomic_add64(&stat::expand::size_out, owed);
            }
            in += header_size;
            length -= header_size;
            file_left -= header_size;
            first = false;
            done = sized && !owed;
        }
        file_left -= std::min<uint64_t>(file_left, length);
        while (!done) {
            size_t room = file_step;
            if (sized && owed <= file_step) {
                room = static_cast<size_t>(owed);
                mode = LZMA_FINISH_END;
            }
            size_t used = length;
            const ELzmaStatus status = decoder->decode(buffer.get(), room, in, used, mode);
            if (room) {
                if (room > owed)  // only without a declared size
                    compress_exception::raise("unable to decompress data of unknown size: sizes of 4 GiB or more are not supported");
                sink(buffer.get(), room);
                owed -= room;
                expanded += room;
            }
            in += used;
            length -= used;
            done = sized ? !owed : status == LZMA_STATUS_FINISHED_WITH_MARK;
            if (done)
                break;
            if (status == LZMA_STATUS_NEEDS_MORE_INPUT) {
                if (!file_left)
                    file_failure(source, "no more data to feed stream");
                if (!length)
                    break;
            } else if (!room && !used) {
                file_failure(source, "file corrupt");  // the stream ended before its declared size
            }
        }
    });
    if (first)
        file_failure(source, "file corrupt");
    if (!done)
        file_failure(source, "no more data to feed stream");
    if (!sized && scope.active)
        atomic_add64(&stat::expand::size_out, expanded);
    return expanded;
}

}  // namespace

void expand_file(const char* path, std::string& out)
{
    translated(file_prefix("decompress", path), [&] {
        std::string result;
        expand_stream(
            path, [&](std::optional<uint64_t>, uint64_t reserve) { result.reserve(reserve); },
            [&](const unsigned char* data, size_t length) { result.append(reinterpret_cast<const char*>(data), length); });
        out.swap(result);
    });
}

void expand_file(const char* source, const char* destination, std::string* md5_hex, uint32_t* size, mode_t mode,
                 uint64_t limit, const std::function<bool()>& abandoned)
{
    const auto past_limit = [limit] {
        compress_exception::raise("unable to decompress data: the expansion grows past %llu bytes",
                                  static_cast<unsigned long long>(limit));
    };
    translated(file_prefix("decompress", source), [&] {
        hash::md5_t md5;
        std::optional<file::atomic_file_t> file;
        uint64_t written = 0;
        const uint64_t expanded = expand_stream(
            source,
            [&](std::optional<uint64_t> declared, uint64_t reserve) {
                if (declared && *declared > limit)
                    past_limit();
                if (size && declared)
                    *size = static_cast<uint32_t>(*declared);
                file.emplace(destination, mode);
                if (reserve)
                    ::posix_fallocate(file->fd(), 0, static_cast<off_t>(reserve));  // a hint only
            },
            [&](const unsigned char* data, size_t length) {
                if (abandoned && abandoned())
                    compress_exception::raise("unable to decompress data: abandoned");
                written += length;
                if (written > limit)
                    past_limit();
                file->write(data, length);
                if (md5_hex)
                    md5.update(runtime::lstr_t(reinterpret_cast<const char*>(data), length));
            });
        file->commit();
        if (size)
            *size = static_cast<uint32_t>(expanded);
        if (md5_hex)
            *md5_hex = md5.finalize().hex_digest();
    });
}

size_t compress(const void* data, size_t length, std::string& out)
{
    monitoring::scope_t scope(&stat::compress::time);
    if (scope.active)
        atomic_add64(&stat::compress::size, length);
    if (length > size_limit)
        compress_exception::raise("cannon compress buffer (%zu bytes: sizes of 4 GiB or more are not supported)", length);
    encoder_t encoder(length);
    const size_t before = out.size();
    out += encoder.header;
    input_stream_t input{{&input_stream_t::read}, static_cast<const unsigned char*>(data), length};
    output_stream_t output{{&output_stream_t::write}, &out, nullptr};
    const SRes rc = LzmaEnc_Encode(encoder.handle, &output.vt, &input.vt, nullptr, &alloc, &alloc);
    if (output.failure)
        std::rethrow_exception(output.failure);
    if (rc == SZ_ERROR_MEM)
        throw std::bad_alloc();
    if (rc != SZ_OK)
        compress_exception::raise("cannon compress buffer (lzma code: %d)", rc);
    if (scope.active)
        atomic_add64(&stat::compress::size_out, out.size() - before);
    return out.size();
}

void compress(std::string& text)
{
    translated("unable to compress data", [&] {
        std::string result;
        compress(text.data(), text.size(), result);
        text.swap(result);
    });
}

void compress_to_file(const void* data, size_t length, const char* path)
{
    std::string result;
    compress(data, length, result);
    file::write_atomic(path, result, 0644);
}

void compress_file(const char* source, const char* destination)
{
    translated(file_prefix("compress", source), [&] {
        const file::path_t path{runtime::lstr_t(source)};
        if (!path.exists())
            compress_exception::raise("unable to compress file \"%s\" because of file not exists", source);
        if (path.is_dir())
            compress_exception::raise("unable to compress file \"%s\" because of its a directory", source);
        std::string content;
        str_memreader_t reader(content);
        file::read_file_guarded(reader, source);
        std::string result;
        compress(content.data(), content.size(), result);
        file::write_atomic(destination, result, 0644);
    });
}

}  // namespace runtime::lzma
