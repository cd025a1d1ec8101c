#include "runtime/archive/zrvar.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <stdexcept>

#include "runtime/compress/brotli.hpp"
#include "runtime/unicode/case_map.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_path.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/format.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/time/time_units.hpp"

namespace runtime::zrvar {

const uint8_t magic[magic_size] = {'Z',  'A',  'R',  '5',  0x5a, 0xac, 0xe3, 0xa3, 0x3b, 0x4e,
                                   0x42, 0x29, 0xa3, 0x21, 0x18, 0xbd, 0x4a, 0xb0, 0x5b, 0x0f};
const uint8_t trailer[magic_size] = {0x0f, 0x5b, 0xb0, 0x4a, 0xbd, 0x18, 0x21, 0xa3, 0x29, 0x42,
                                     0x4e, 0x3b, 0xa3, 0xe3, 0xac, 0x5a, '5',  'R',  'A',  'Z'};

bool debug = false;
bool show_files = false;
namespace fs {
uint64_t data_ttl = 60 * static_cast<uint64_t>(runtime::time::ticks_per_second);
}

void read_switches()
{
    debug = switches::read_flag("ZRVCSD_ZRVARFS_DEBUG");
    show_files = switches::read_flag("ZRVCSD_ZRVARFS_SHOW_FILES");
    fs::data_ttl = switches::read_number("ZRVCSD_ZRVARFS_DATA_TTL") * static_cast<uint64_t>(runtime::time::ticks_per_second);
}

const char* record_type_name(uint8_t type)
{
    static const char* const names[] = {"eof", "header", "data", "hash", "backref", "compression"};
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

const char* reader_state_name(int state)
{
    static const char* const names[] = {"hdr_eof", "data_hash", "ref_data_hash"};
    return state >= 0 && state < 3 ? names[state] : "unknown";
}

const std::string& lzma_props()
{
    static const std::string props = [] {
        std::string packed;
        runtime::lzma::compress("1234", 4, packed);
        return packed.substr(0, 5);
    }();
    return props;
}

void make_lzma_header(std::string& out, uint64_t size)
{
    out += lzma_props();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(size >> (8 * i)));
}

namespace {

constexpr size_t sign_size = 64;
constexpr size_t digest_size = 20;
// Largest expansion the reader reserves memory for.
constexpr uint64_t max_expanded = runtime::brotli_t::max_expand;

void debug_line(const char* format, ...) ZV_PRINTF(1, 2);
void debug_line(const char* format, ...)
{
    if (!debug)
        return;
    runtime::errno_guard_t guard;
    if (auto h = logging::is_logged(logging::SS_ALL, logging::LL_INFO)) {
        va_list args;
        va_start(args, format);
        logging::vmessage(0, h, format, args);
        va_end(args);
    }
}

std::string upper_hex(const void* data, size_t length) { return runtime::to_hex(data, length, true); }
std::string upper_hex(const std::string& bytes) { return upper_hex(bytes.data(), bytes.size()); }

std::string errno_now() { return runtime::errno_text(errno); }

// Content index key: ordered by content length, then by digest bytes.
struct content_key_t {
    std::string digest;
    uint64_t length;
    bool operator<(const content_key_t& other) const
    {
        if (length != other.length)
            return length < other.length;
        return digest < other.digest;
    }
};

// The reported entry name: '/' runs collapsed; when "." or ".." components
// occur, all of them are dropped and the rest joined without outer '/'.
bool clean_name(const std::string& stored, std::string& out)
{
    std::string collapsed;
    for (char c : stored)
        if (c != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed.push_back(c);
    std::string joined;
    bool dropped = false;
    size_t start = 0;
    while (start <= collapsed.size()) {
        size_t end = collapsed.find('/', start);
        if (end == std::string::npos)
            end = collapsed.size();
        const std::string part = collapsed.substr(start, end - start);
        if (part == "." || part == "..")
            dropped = true;
        else if (!part.empty())
            joined += (joined.empty() ? "" : "/") + part;
        start = end + 1;
    }
    out = dropped ? joined : collapsed;
    return dropped;
}

}  // namespace

struct ar_t::impl {
    std::map<content_key_t, uint64_t> index;
    runtime::file::path_t path;
    runtime::hash::sha1_t header_hash;
    FILE* handle_ = nullptr;
    uint64_t content_total = 0;
    uint64_t stored_total = 0;
    uint32_t digest_length;
    bool dirty = false;
    bool no_index;
    static constexpr size_t s_sign_sz_ = sign_size;

    // Reader: size of the file when the walk began, and the current record.
    uint64_t file_size = 0;
    uint64_t reclen = 0;

    impl(const std::string& text, bool no_dedup) : path(runtime::lstr_t(text)), no_index(no_dedup)
    {
        if (!*path.c_ext())
            path = runtime::file::path_t(runtime::lstr_t(path.path() + ".zar"));
        runtime::hash::sha1_t empty;
        digest_length = empty.finalize().digest_length();
    }

    const std::string& full() const { return path.path(); }

    [[noreturn]] void fail(int32_t code, const std::string& what) const { throw error_t{full() + what, code}; }

    void need_open() const
    {
        if (!handle_)
            exceptions_namespace::BUG_exception::raise("assertion failed: %s", "handle_");
    }
    void need_closed() const
    {
        if (handle_)
            exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!handle_");
    }

    uint64_t tell() const
    {
        const off_t at = handle_ ? ftello(handle_) : -1;
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }
    bool seek_to(uint64_t position) { return fseeko(handle_, static_cast<off_t>(position), SEEK_SET) == 0; }
    bool get_position(uint64_t& position) const
    {
        const off_t at = ftello(handle_);
        if (at < 0)
            return false;
        position = static_cast<uint64_t>(at);
        return true;
    }
    // Bytes between the current position and the end known at the walk's start.
    uint64_t bytes_left() const
    {
        const uint64_t at = tell();
        return at < file_size ? file_size - at : 0;
    }
    // The size counts what this stream wrote and still buffers: a read of a
    // record written moments ago (a duplicate's first copy) must not stop
    // short at the bytes the system has seen.
    void refresh_file_size()
    {
        std::fflush(handle_);
        struct stat st;
        file_size = fstat(fileno(handle_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    // ---- writing ----

    bool write_raw(const void* data, size_t length, FILE* stream)
    {
        const bool ok = fwrite(data, 1, length, stream) == length;
        if (debug)
            debug_line("zar: written %lu bytes rc=%u, now %llu <%s>", static_cast<unsigned long>(length), ok ? 1u : 0u,
                       static_cast<unsigned long long>(tell()), upper_hex(data, length).c_str());
        return ok;
    }

    void write(const void* data, size_t length)
    {
        need_open();
        if (!length)
            exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_size");
        if (debug)
            debug_line("zar: write %llu bytes buffer at %llu", static_cast<unsigned long long>(length),
                       static_cast<unsigned long long>(tell()));
        if (!write_raw(data, length, handle_))
            fail(2, ": write error: " + errno_now());
    }

    void write_number(uint64_t value)
    {
        debug_line("zar: write number %llu", static_cast<unsigned long long>(value));
        uint8_t buffer[max_number_size];
        write(buffer, encode_number(value, buffer));
    }

    void write_type(uint8_t type)
    {
        debug_line("zar: write record type %u (%s)", type, record_type_name(type));
        write(&type, 1);
    }

    void write_number_record(uint8_t type, uint64_t value)
    {
        uint8_t buffer[max_number_size];
        const size_t n = encode_number(value, buffer);
        write_number(n);
        write_type(type);
        write(buffer, n);
    }

    void write_header(const std::string& name, bool file, uint64_t size)
    {
        std::string payload(name.size() + 20, '\0');
        auto* p = reinterpret_cast<uint8_t*>(payload.data());
        size_t n = encode_number(file ? 1 : 0, p);
        n += encode_number(size, p + n);
        std::memcpy(p + n, name.data(), name.size());
        payload.resize(n + name.size());
        header_hash.update(payload);
        if (debug)
            debug_line("zar: write header: file=%u size=%llu '%s' at %llu (%lu bytes)", file ? 1u : 0u,
                       static_cast<unsigned long long>(size), name.c_str(), static_cast<unsigned long long>(tell()),
                       static_cast<unsigned long>(payload.size()));
        write_number(payload.size());
        write_type(rec_header);
        write(payload.data(), payload.size());
        if (debug)
            debug_line("zar: header writen, now at %llu", static_cast<unsigned long long>(tell()));
    }

    bool create()
    {
        debug_line("zar: creating");
        need_closed();
        if (!runtime::file::sys_fopen(handle_, full().c_str(), "w+b"))
            return false;
        if (debug)
            debug_line("zar: write header at %llu", static_cast<unsigned long long>(tell()));
        if (!write_raw(magic, magic_size, handle_))
            return false;
        write_eof(false);
        const bool ok = seek_to(magic_size);
        if (debug)
            debug_line("zar: skiped header, now at %llu -> rc=%u", static_cast<unsigned long long>(tell()), ok ? 1u : 0u);
        return ok;
    }

    void write_eof(bool quiet)
    {
        debug_line("zar: write EOF");
        dirty = false;
        try {
            header_hash.finalize();
            write_number(eof_payload);
            write_type(rec_eof);
            debug_line("zar: write EOF hash");
            write(header_hash.raw_digest(), header_hash.digest_length());
            const uint8_t zeros[sign_size] = {};
            write(zeros, sign_size);
            header_hash.reset();
            debug_line("zar: write trailer");
            write(trailer, magic_size);
        } catch (...) {
            if (!quiet)
                throw;
        }
    }

    void close()
    {
        if (!handle_)
            return;
        if (dirty) {
            write_eof(true);
            dirty = false;
        }
        fclose(handle_);
        handle_ = nullptr;
        debug_line("zar: closed");
    }

    // Whether the content stored at `position` equals `content` byte for byte.
    bool same_content(uint64_t position, const std::string& content)
    {
        uint64_t back = 0;
        if (!get_position(back))
            return false;
        bool same = false;
        try {
            std::string earlier(content.size(), '\0');
            extract(earlier.data(), earlier.size(), position, nullptr);
            same = earlier == content;
        } catch (const error_t&) {
        } catch (const std::exception&) {
        }
        if (!seek_to(back))
            fail(2, ": fgetpos error: " + errno_now());
        return same;
    }

    unsigned add_file(const std::string& name, uint64_t size, unsigned quality, bool text, bool file, bool lower_name,
                      bool allow_lzma, bool allow_brotli, unsigned* result)
    {
        need_open();
        if (debug)
            debug_line("zar: add file: quality=%u file=%u size=%llu lzma=%u brotli=%u '%s'", quality, file ? 1u : 0u,
                       static_cast<unsigned long long>(size), allow_lzma ? 1u : 0u, allow_brotli ? 1u : 0u, name.c_str());
        write_header(lower_name ? unicode::local::to_lower(unicode::local::text_t(name)) : name, file, size);
        dirty = true;

        std::string content;
        uint32_t mode = mode_stored;
        std::string stored;
        uint64_t stored_length = 0;
        if (file) {
            if (size) {
                try {
                    runtime::read_file(content, name.c_str());
                } catch (const std::exception& e) {
                    throw error_t{e.what(), 7};
                }
            }
            runtime::hash::sha1_t digest;
            digest.update(content);
            digest.finalize();
            const std::string raw(reinterpret_cast<const char*>(digest.raw_digest()), digest.digest_length());
            if (!no_index && size) {
                uint64_t position = 0;
                if (!get_position(position))
                    fail(2, ": fgetpos error: " + errno_now());
                const auto [it, inserted] = index.emplace(content_key_t{raw, content.size()}, position);
                if (inserted) {
                    if (debug)
                        debug_line("zar: file: new content, <%llu:%s>", static_cast<unsigned long long>(content.size()),
                                   upper_hex(raw).c_str());
                } else if (same_content(it->second, content)) {
                    if (debug)
                        debug_line("zar: file: duplicate content, store back link to %llu <%llu:%s>",
                                   static_cast<unsigned long long>(it->second),
                                   static_cast<unsigned long long>(content.size()), upper_hex(raw).c_str());
                    write_number_record(rec_backref, it->second);
                    if (result)
                        *result = 1;
                    return 0;
                }
                // Equal digest and length over different bytes: stored in full.
            } else if (debug) {
                debug_line("zar: file: do not check duplicate content, <%llu:%s>",
                           static_cast<unsigned long long>(content.size()), upper_hex(raw).c_str());
            }
            if (size) {
                compress(content, text, quality, allow_lzma, allow_brotli, stored, mode);
                stored_length = stored.size() - (mode == mode_lzma ? runtime::lzma::header_size : 0);
                if (stored_length >= content.size()) {
                    mode = mode_stored;
                    stored = content;
                    stored_length = content.size();
                }
            } else {
                debug_line("zar: no compress empty file");
            }
            debug_line("zar: file: content compression %u", mode);
            if (size) {
                store_content(content, stored, mode, raw, stored_length);
                if (result)
                    *result = mode;
                if (content.empty())
                    return 100;
                return static_cast<unsigned>(static_cast<unsigned __int128>(stored_length) * 100 / content.size());
            }
        } else {
            debug_line("zar: file: content compression %u", mode);
        }
        if (result)
            *result = mode;
        return 0;
    }

    void compress(const std::string& content, bool text, unsigned quality, bool allow_lzma, bool allow_brotli,
                  std::string& stored, uint32_t& mode)
    {
        const bool use_brotli = text ? allow_brotli : (!allow_lzma && allow_brotli);
        const bool use_lzma = !use_brotli && allow_lzma;
        if (use_brotli) {
            if (debug)
                debug_line("zar: %s: compress %llu bytes", "brotli", static_cast<unsigned long long>(content.size()));
            runtime::brotli_t brotli(quality, text ? 1 : 0);
            if (!brotli.compress(content, stored))
                fail(5, ": compression failed");
            mode = mode_brotli;
            debug_line("zar: %s: compressed %zu to %zu bytes", "brotli", content.size(), stored.size());
        } else if (use_lzma) {
            if (debug)
                debug_line("zar: %s: compress %llu bytes", "lzma", static_cast<unsigned long long>(content.size()));
            try {
                runtime::lzma::compress(content.data(), content.size(), stored);
            } catch (const std::exception& e) {
                fail(2, std::string(": LZMA error: ") + e.what());
            }
            mode = mode_lzma;
            if (debug) {
                debug_line("zar: lzma   pack %llu: %s", static_cast<unsigned long long>(stored.size()),
                           upper_hex(stored).c_str());
                debug_line("zar: %s: compressed %zu to %zu bytes", "lzma", content.size(), stored.size());
            }
        } else {
            stored = content;
        }
    }

    void store_content(const std::string& content, std::string& stored, uint32_t mode, const std::string& digest,
                       uint64_t stored_length)
    {
        content_total += content.size();
        stored_total += stored_length;
        if (mode != mode_brotli)
            write_number_record(rec_compression, mode);
        for (size_t at = mode == mode_lzma ? runtime::lzma::header_size : 0; at < stored.size(); at += block_size) {
            const size_t n = std::min(block_size, stored.size() - at);
            if (debug)
                debug_line("zar: file: store %llu bytes block %llu", static_cast<unsigned long long>(n),
                           static_cast<unsigned long long>(tell()));
            write_number(n);
            write_type(rec_data);
            write(stored.data() + at, n);
        }
        std::string().swap(stored);
        if (debug)
            debug_line("zar: file: store file hash %llu", static_cast<unsigned long long>(tell()));
        write_number(digest.size());
        write_type(rec_hash);
        write(digest.data(), digest.size());
    }

    void write_signature(const void* signature, size_t length)
    {
        debug_line("zar: write signature");
        if (length != s_sign_sz_)
            throw error_t{runtime::format("invalid signature length %zu, must be %zu", length, s_sign_sz_), 12};
        need_open();
        debug_line("zar: seek to trailer EOF-%lu", static_cast<unsigned long>(tail_size));
        if (fseeko(handle_, -static_cast<off_t>(tail_size), SEEK_END) != 0)
            fail(7, ": seek error: " + errno_now());
        if (debug)
            debug_line("zar: read trailer %llu", static_cast<unsigned long long>(tell()));
        uint8_t tail[tail_size];
        if (fread(tail, 1, tail_size, handle_) != tail_size)
            fail(7, ": short read: " + errno_now());
        check_tail(tail, 7, 4);
        if (fseeko(handle_, -static_cast<off_t>(eof_payload), SEEK_END) != 0)
            fail(7, ": seek error: " + errno_now());
        write(signature, length);
        if (fseeko(handle_, 0, SEEK_END) != 0)
            fail(7, ": seek error: " + errno_now());
    }

    // Tail errors are numbered from `first` (1 for the reader, 4 for the writer).
    void check_tail(const uint8_t* tail, int32_t code, int first) const
    {
        if (tail[0] != eof_payload)
            fail(code, runtime::format(": invalid structure, error %d", first));
        if (tail[1] != rec_eof)
            fail(code, runtime::format(": invalid structure, error %d", first + 1));
        if (std::memcmp(tail + tail_size - magic_size, trailer, magic_size) != 0)
            fail(code, runtime::format(": invalid structure, error %d", first + 2));
    }

    // ---- reading ----

    bool open(bool read_only)
    {
        debug_line("zar: opening");
        need_closed();
        // A walk feeds every header again: the digest starts empty.
        header_hash.reset();
        const char* mode = read_only ? "rb" : "r+b";
        if (!runtime::file::sys_fopen(handle_, full().c_str(), mode))
            return false;
        if (setvbuf(handle_, nullptr, _IOFBF, 65536) != 0)
            fail(1, ": setvbuf failed because of " + errno_now());
        if (debug)
            debug_line("zar: read header %llu", static_cast<unsigned long long>(tell()));
        uint8_t head[magic_size];
        if (fread(head, 1, magic_size, handle_) != magic_size)
            return false;
        if (std::memcmp(head, magic, magic_size) != 0)
            fail(1, ": invalid structure");
        debug_line("zar: seek to trailer EOF-%lu", static_cast<unsigned long>(tail_size));
        if (fseeko(handle_, -static_cast<off_t>(tail_size), SEEK_END) != 0)
            return false;
        if (debug)
            debug_line("zar: read trailer %llu", static_cast<unsigned long long>(tell()));
        uint8_t tail[tail_size];
        if (fread(tail, 1, tail_size, handle_) != tail_size)
            return false;
        check_tail(tail, 1, 1);
        fclose(handle_);
        handle_ = nullptr;
        debug_line("zar: reopen");
        if (!runtime::file::sys_fopen(handle_, full().c_str(), mode))
            return false;
        if (debug)
            debug_line("zar: skip header %llu", static_cast<unsigned long long>(tell()));
        const bool ok = seek_to(magic_size);
        if (debug)
            debug_line("zar: skiped header, now %llu -> rc=%u", static_cast<unsigned long long>(tell()), ok ? 1u : 0u);
        return ok;
    }

    uint8_t read_byte()
    {
        need_open();
        uint8_t byte;
        if (fread(&byte, 1, 1, handle_) != 1) {
            if (feof(handle_))
                fail(7, ": read error: premature end-of-file");
            fail(7, ": read error: " + errno_now());
        }
        return byte;
    }

    uint8_t read_type()
    {
        const uint8_t type = read_byte();
        debug_line("zar: read_type <%02x> (%s)", type, record_type_name(type));
        return type;
    }

    uint64_t read_number(unsigned& counter)
    {
        uint8_t buffer[max_number_size];
        size_t n = 0;
        do {
            if (n == max_number_size)
                fail(7, ": read error: too long number");
            buffer[n] = read_byte();
            ++counter;
        } while (buffer[n++] & 0x80);
        uint64_t value = 0;
        if (!decode_number(value, buffer, n))
            fail(7, ": read error: too long number");
        if (debug)
            debug_line("zar: read_number <%s> -> %llu", upper_hex(buffer, n).c_str(),
                       static_cast<unsigned long long>(value));
        return value;
    }

    // A payload shorter than its record: the errno text of the read, which
    // is that of errno 0 when the file simply ended.
    [[noreturn]] void short_read() const { fail(7, ": read error: " + errno_now()); }

    // Payloads are read only when the file still holds them, so that a
    // forged length never reserves memory; the failure reads as the short
    // read it stands for.
    void need_bytes(uint64_t length) const
    {
        if (length > bytes_left()) {
            errno = 0;
            short_read();
        }
    }

    void read_bytes(void* buffer, uint64_t length, const char* what)
    {
        if (debug)
            debug_line("zar: read %llu bytes %s from %llu", static_cast<unsigned long long>(length), what,
                       static_cast<unsigned long long>(tell()));
        errno = 0;
        if (fread(buffer, 1, length, handle_) != length)
            short_read();
    }

    std::string read_payload(uint64_t length, const char* what)
    {
        need_bytes(length);
        std::string out(length, '\0');
        read_bytes(out.data(), length, what);
        return out;
    }

    void read_append(uint64_t length, std::string& content)
    {
        need_bytes(length);
        const size_t old = content.size();
        content.resize(old + length);
        read_bytes(content.data() + old, length, "file data");
    }

    void skip_record()
    {
        if (debug)
            debug_line("zar: skip %luB record from %llu", static_cast<unsigned long>(reclen),
                       static_cast<unsigned long long>(tell()));
        if (reclen > static_cast<uint64_t>(INT64_MAX) || fseeko(handle_, static_cast<off_t>(reclen), SEEK_CUR) != 0)
            fail(7, ": seek error: " + errno_now());
    }

    [[noreturn]] void unexpected_record(uint8_t type) const
    {
        fail(7, runtime::format(": unexpected record '%s' (type=%u)", record_type_name(type), type));
    }

    uint64_t read_compression(std::string& content, bool need_content, uint64_t size)
    {
        unsigned bytes = 0;
        const uint64_t mode = read_number(bytes);
        debug_line("zar: read compression: %llu", static_cast<unsigned long long>(mode));
        if (static_cast<decltype(bytes)>(reclen) != bytes)
            exceptions_namespace::BUG_exception::raise("assertion failed: %s", "(decltype(bytes))reclen == bytes");
        if (need_content && mode == mode_lzma)
            make_lzma_header(content, size);
        return mode;  // unknown modes fail when the content is expanded
    }

    void file_hash_record(uint64_t length, bool check, bool need_data, uint32_t& flags, std::string& digest,
                          uint64_t mode, std::string& content, uint64_t size)
    {
        digest = read_payload(length, "file hash");
        if (!check && !need_data) {
            debug_line("zar: file hash: do not need data");
            return;
        }
        if (debug)
            debug_line("zar: read %llu bytes <%s>", static_cast<unsigned long long>(content.size()),
                       upper_hex(content).c_str());
        switch (mode) {
        case mode_stored:
            debug_line("zar: file hash: stored data");
            break;
        case mode_brotli: {
            if (debug)
                debug_line("zar: file hash: %s: decompress %llu bytes", "brotli",
                           static_cast<unsigned long long>(content.size()));
            runtime::brotli_t brotli(9, 0);
            std::string expanded;
            brotli.decompress(content, size, expanded);
            debug_line("zar: file hash: %s: decompressed %zu to %zu bytes", "brotli", content.size(), expanded.size());
            content.swap(expanded);
            break;
        }
        case mode_lzma: {
            if (debug) {
                debug_line("zar: file hash: %s: decompress %llu bytes", "lzma",
                           static_cast<unsigned long long>(content.size()));
                debug_line("zar: lzma unpack %llu: %s", static_cast<unsigned long long>(content.size()),
                           upper_hex(content).c_str());
            }
            if (size > max_expanded)
                fail(7, ": LZMA error: expanded size too large");
            std::string expanded;
            try {
                runtime::lzma::expand(content.data(), content.size(), expanded);
            } catch (const std::exception& e) {
                fail(7, std::string(": LZMA error: ") + e.what());
            }
            if (expanded.size() != size)
                exceptions_namespace::zrvar_exception::raise("size missmatch: %llu extracted but %llu expected",
                                                             static_cast<unsigned long long>(expanded.size()),
                                                             static_cast<unsigned long long>(size));
            debug_line("zar: file hash: %s: decompressed %zu to %zu bytes", "lzma", content.size(), expanded.size());
            content.swap(expanded);
            break;
        }
        default:
            exceptions_namespace::zrvar_exception::raise("unknown compression %llu", static_cast<unsigned long long>(mode));
        }
        runtime::hash::sha1_t sha1;
        sha1.update(content);
        sha1.finalize();
        // A record of another length than the digest never matches.
        if (digest.size() != sha1.digest_length() || std::memcmp(digest.data(), sha1.raw_digest(), digest.size()) != 0) {
            flags |= flag_hash_error;
            debug_line("zar: file hash: data hash error");
        }
    }

    // ---- the record walk ----

    // Where the walk stands; the numbers are the state numbers of the debug
    // lines (reader_state_name).
    enum walk_state_t : int {
        between_entries = 0,  // "hdr_eof": a header or the end record may come
        in_content = 1,       // "data_hash": content of a known compression or behind a back reference
        after_header = 2,     // "ref_data_hash": a back reference or content may come
    };

    // One read call: its callbacks, the state and the entry being read.
    struct walk_t {
        walk_t(const enum_func& entry, const data_func& data, const sign_func& sign, bool check_digests)
            : on_entry(entry), on_data(data), on_sign(sign), check(check_digests),
              need_content(check_digests || static_cast<bool>(data))
        {
        }

        const enum_func& on_entry;
        const data_func& on_data;
        const sign_func& on_sign;
        bool check;
        bool need_content;  // content is gathered and expanded
        int state = between_entries;
        bool result = false;  // the walk's result once it ends

        std::string name;
        uint32_t flags = 0;
        uint64_t size = 0, content_position = 0, saved_position = 0, stored_length = 0;
        unsigned ref_length = 0;
        bool via_ref = false;  // the content records are an earlier entry's
        uint64_t mode = mode_brotli;
        std::string content, digest;
    };

    // A record handler: false ends the walk (with walk.result). `bytes`
    // counts the record's length number and type byte.
    using record_handler_t = bool (impl::*)(walk_t& walk, unsigned bytes);
    struct record_rule_t {
        uint8_t type;
        unsigned states;  // bit mask of the states that accept the record
        record_handler_t handle;
    };
    static constexpr unsigned in(int state) { return 1u << state; }

    void set_state(walk_t& walk, int next)
    {
        walk.state = next;
        debug_line("zar: read: set state=%s", reader_state_name(walk.state));
    }

    void report_entry(const walk_t& walk, uint32_t flags, uint64_t stored, uint64_t size, const uint8_t* digest,
                      uint32_t digest_len, uint64_t position, uint32_t mode)
    {
        if (debug)
            debug_line("zar: enumfunc: flags=%llx llen=%llu clen=%llu ulen=%llu pos=%llu cmode=%u '%s'",
                       static_cast<unsigned long long>(flags), static_cast<unsigned long long>(walk.ref_length),
                       static_cast<unsigned long long>(stored), static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(position), mode, walk.name.c_str());
        walk.on_entry(walk.name, flags, stored, size, digest, digest_len, position, mode);
    }

    bool read(const enum_func& on_entry, bool check, const data_func& on_data, const sign_func& on_sign)
    {
        static constexpr record_rule_t rules[] = {
            {rec_eof, in(between_entries), &impl::on_end_record},
            {rec_header, in(between_entries), &impl::on_header_record},
            {rec_backref, in(after_header), &impl::on_backref_record},
            {rec_compression, in(in_content) | in(after_header), &impl::on_compression_record},
            {rec_data, in(in_content) | in(after_header), &impl::on_data_record},
            {rec_hash, in(in_content) | in(after_header), &impl::on_hash_record},
        };
        need_open();
        refresh_file_size();
        walk_t walk(on_entry, on_data, on_sign, check);
        for (;;) {
            if (debug)
                debug_line("zar: read record from %llu state=%s", static_cast<unsigned long long>(tell()),
                           reader_state_name(walk.state));
            unsigned bytes = 1;
            reclen = read_number(bytes);
            const uint8_t type = read_type();
            if (!reclen)
                exceptions_namespace::BUG_exception::raise("assertion failed: %s", "reclen");
            if (debug)
                debug_line("zar: record: size=%lu type=%u (%s)", static_cast<unsigned long>(reclen), type,
                           record_type_name(type));
            if (walk.state < between_entries || walk.state > after_header)
                fail(7, ": unknown reader state #" + std::to_string(walk.state));
            const record_rule_t* rule = nullptr;
            for (const auto& r : rules)
                if (r.type == type && (r.states & in(walk.state)))
                    rule = &r;
            if (!rule)
                unexpected_record(type);
            if (!(this->*rule->handle)(walk, bytes))
                return walk.result;
        }
    }

    bool on_end_record(walk_t& walk, unsigned bytes)
    {
        walk.result = end_record(walk.check, walk.on_sign, bytes);
        return false;
    }

    bool on_header_record(walk_t& walk, unsigned)
    {
        const std::string payload = read_payload(reclen, "header");
        if (!get_position(walk.content_position))
            fail(7, ": fgetpos error: " + errno_now());
        header_hash.update(payload);
        const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
        uint64_t stored_flags = 0;
        size_t used = decode_number(stored_flags, p, payload.size());
        if (!used)
            fail(7, ": read error: too long number");
        const size_t used_size = decode_number(walk.size, p + used, payload.size() - used);
        if (!used_size)
            fail(7, ": read error: too long number");
        used += used_size;
        if (used >= payload.size())
            exceptions_namespace::BUG_exception::raise("assertion failed: %s", "l > 0");
        // Bits 1 and 31 are the reader's own, whatever the file holds.
        walk.flags = static_cast<uint32_t>(stored_flags) & ~(flag_backref | flag_hash_error);
        walk.via_ref = false;
        const std::string stored_name = payload.substr(used);
        if (walk.on_entry && clean_name(stored_name, walk.name)) {  // name is always set
            runtime::errno_guard_t guard;
            if (auto h = logging::is_logged(logging::SS_ALL, logging::LL_WARNING))
                logging::message(h, "%s: skip dot parts in \"%.*s\" path, use \"%s\" instead", full().c_str(),
                                 static_cast<int>(stored_name.size()), stored_name.data(), walk.name.c_str());
        }
        walk.content.clear();
        if (debug)
            debug_line("zar: header: flags=%llx size=%llu '%.*s'", static_cast<unsigned long long>(walk.flags),
                       static_cast<unsigned long long>(walk.size), static_cast<int>(stored_name.size()),
                       stored_name.data());
        walk.mode = mode_brotli;
        walk.stored_length = 0;
        walk.ref_length = 0;
        if (walk.size) {
            set_state(walk, after_header);
            if (walk.size >= (uint64_t(1) << 32))
                fail(7, ": read data: file too large");
        } else if (walk.on_entry) {
            const uint8_t zero_digest[digest_size] = {};
            report_entry(walk, walk.flags & ~flag_backref, 0, 0, zero_digest, digest_size, 0, mode_brotli);
        }
        return true;
    }

    bool on_backref_record(walk_t& walk, unsigned)
    {
        if (!walk.on_entry) {
            skip_record();
            set_state(walk, between_entries);
            return true;
        }
        walk.flags |= flag_backref;
        walk.via_ref = true;
        set_state(walk, in_content);
        walk.ref_length = 0;
        walk.content_position = read_number(walk.ref_length);
        if (!get_position(walk.saved_position))
            fail(7, ": read ref: fgetpos error: " + errno_now());
        if (debug)
            debug_line("zar: read ref: back to pos=%llu", static_cast<unsigned long long>(walk.content_position));
        if (walk.content_position > static_cast<uint64_t>(INT64_MAX) || !seek_to(walk.content_position))
            fail(7, ": read ref: fsetpos error #1: " + errno_now());
        return true;
    }

    bool on_compression_record(walk_t& walk, unsigned)
    {
        walk.mode = read_compression(walk.content, walk.need_content, walk.size);
        set_state(walk, in_content);
        return true;
    }

    bool on_data_record(walk_t& walk, unsigned)
    {
        walk.stored_length += reclen;
        if (walk.need_content)
            read_append(reclen, walk.content);
        else
            skip_record();
        return true;
    }

    bool on_hash_record(walk_t& walk, unsigned)
    {
        set_state(walk, between_entries);
        if (!walk.on_data && !walk.on_entry) {
            skip_record();
            return true;
        }
        file_hash_record(reclen, walk.check, static_cast<bool>(walk.on_data), walk.flags, walk.digest, walk.mode,
                         walk.content, walk.size);
        if (walk.on_data) {
            if (debug)
                debug_line("zar: datafunc: len=%llu", static_cast<unsigned long long>(walk.content.size()));
            walk.on_data(walk.content.data(), walk.content.size());
        }
        if (walk.on_entry) {
            const uint64_t reported = walk.flags & flag_backref ? walk.ref_length : walk.stored_length;
            report_entry(walk, walk.flags, reported, walk.size, reinterpret_cast<const uint8_t*>(walk.digest.data()),
                         static_cast<uint32_t>(walk.digest.size()), walk.content_position,
                         static_cast<uint32_t>(walk.mode));
        }
        if (walk.via_ref) {
            walk.via_ref = false;
            if (debug)
                debug_line("zar: read ref: forward to pos=%llu", static_cast<unsigned long long>(walk.saved_position));
            if (!seek_to(walk.saved_position))
                fail(7, ": read ref: fsetpos error #2: " + errno_now());
        }
        return true;
    }

    bool end_record(bool check, const sign_func& on_sign, unsigned bytes)
    {
        if (reclen != eof_payload)
            return false;
        if (check || on_sign) {
            uint8_t payload[eof_payload];
            need_bytes(eof_payload);
            read_bytes(payload, eof_payload, "header hash + signature");
            bytes += eof_payload;
            if (check) {
                header_hash.finalize();
                if (std::memcmp(header_hash.raw_digest(), payload, digest_size) != 0)
                    return false;
            }
            if (on_sign) {
                debug_line("zar: signfunc: len=%llu", static_cast<unsigned long long>(sign_size));
                on_sign(payload + digest_size, sign_size);
            }
        }
        if (debug)
            debug_line("zar: EOF: seek back %lu from %llu", static_cast<unsigned long>(bytes),
                       static_cast<unsigned long long>(tell()));
        if (fseeko(handle_, -static_cast<off_t>(bytes), SEEK_CUR) != 0)
            fail(7, ": seek error: " + errno_now());
        if (debug)
            debug_line("zar: EOF: seek back, now at %llu", static_cast<unsigned long long>(tell()));
        return true;
    }

    void load_index()
    {
        if (no_index) {
            read({}, false, {}, {});
            return;
        }
        index.clear();
        read(
            [this](const std::string&, const uint32_t& flags, const uint64_t&, const uint64_t& size,
                   const uint8_t* const& digest, const uint32_t& digest_len, const uint64_t& position,
                   const uint32_t&) {
                if (!(flags & flag_file))
                    return;
                const std::string key(reinterpret_cast<const char*>(digest), digest_len);
                if (index.emplace(content_key_t{key, size}, position).second && debug)
                    debug_line("zar: find_eof <%s> -> %02llx", upper_hex(key).c_str(),
                               static_cast<unsigned long long>(position));
            },
            false, {}, {});
    }

    void extract(void* destination, size_t size, uint64_t position, std::string* hash)
    {
        if (!size)
            return;
        need_open();
        refresh_file_size();
        const uint64_t before = tell();
        if (position > static_cast<uint64_t>(INT64_MAX) || !seek_to(position))
            fail(7, ": fsetpos error: " + errno_now());
        if (debug)
            debug_line("zar: extract %llu bytes from %llu/%llu", static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(before), static_cast<unsigned long long>(position));
        uint64_t mode = mode_brotli;
        std::string content;
        bool data_seen = false;
        for (;;) {
            unsigned bytes = 1;
            reclen = read_number(bytes);
            const uint8_t type = read_type();
            if (!reclen)
                exceptions_namespace::BUG_exception::raise("assertion failed: %s", "reclen");
            if (type == rec_compression && !data_seen) {
                mode = read_compression(content, true, size);
            } else if (type == rec_data) {
                data_seen = true;
                read_append(reclen, content);
            } else if (type == rec_hash) {
                break;
            } else {
                unexpected_record(type);
            }
        }
        uint32_t flags = 0;
        std::string digest;
        file_hash_record(reclen, true, true, flags, digest, mode, content, size);
        if (hash)
            *hash = digest;
        if (flags & flag_hash_error)
            fail(7, ": file hash mismatch");
        if (content.size() > size)
            fail(7, ": extracted too much data");
        if (content.size() < size)
            fail(7, ": extracted too little data");
        std::memcpy(destination, content.data(), size);
    }
};

ar_t::ar_t(const std::string& path, bool no_dedup)
{
    debug_line("zar: ctor");
    impl_ = new impl(path, no_dedup);
}

ar_t::~ar_t()
{
    debug_line("zar: dtor");
    try {
        impl_->close();
    } catch (...) {
    }
    delete impl_;
}

bool ar_t::create() { return impl_->create(); }
unsigned ar_t::add_file(const std::string& name, uint64_t size, unsigned quality, bool text, bool file, bool lower_name,
                        bool allow_lzma, bool allow_brotli, unsigned* result)
{
    return impl_->add_file(name, size, quality, text, file, lower_name, allow_lzma, allow_brotli, result);
}
void ar_t::write_eof(bool quiet)
{
    impl_->need_open();
    impl_->write_eof(quiet);
}
void ar_t::close() { impl_->close(); }
void ar_t::write_signature(const void* signature, size_t length) { impl_->write_signature(signature, length); }
bool ar_t::open(bool read_only) { return impl_->open(read_only); }
bool ar_t::read(const enum_func& on_entry, bool check, const data_func& on_data, const sign_func& on_sign)
{
    return impl_->read(on_entry, check, on_data, on_sign);
}
void ar_t::load_index() { impl_->load_index(); }
void ar_t::extract(void* destination, size_t size, uint64_t position, std::string* hash)
{
    impl_->extract(destination, size, position, hash);
}
const std::string& ar_t::path() const { return impl_->full(); }
bool ar_t::exists() const { return impl_->path.exists(); }
time_t ar_t::mtime() const { return impl_->path.mtime(); }
void ar_t::update_hash(const void* data, size_t length)
{
    impl_->header_hash.update(runtime::lstr_t(static_cast<const char*>(data), length));
}
uint64_t ar_t::ratio() const
{
    return impl_->content_total ? impl_->stored_total * 100 / impl_->content_total : 0;
}
const char* ar_t::hash_name()
{
    static const std::string name = runtime::hash::sha1_t().finalize().name();
    return name.c_str();
}

}  // namespace runtime::zrvar
