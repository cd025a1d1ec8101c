#pragma once
// The ".zar" archive: named entries whose content is stored once (later equal
// content becomes a back reference), as is, brotli- or LZMA-compressed, in
// blocks of at most 1 MiB followed by its SHA-1; an end record carries the
// SHA-1 of all entry headers and a 64-byte signature area.
//
//   runtime::zrvar::ar_t ar("/tmp/pack", false);   // becomes /tmp/pack.zar
//   ar.create();
//   ar.add_file("/etc/hosts", size, 9, true, true, false, true, true, nullptr);
//   ar.close();
//
// File, format and compression failures throw runtime::zrvar::error_t.
// One archive object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "runtime/archive/zrvar_number.hpp"

namespace runtime::zrvar {

enum record_t : uint8_t { rec_eof = 0, rec_header = 1, rec_data = 2, rec_hash = 3, rec_backref = 4, rec_compression = 5 };

enum cmode_t : uint32_t { mode_stored = 0, mode_brotli = 2, mode_lzma = 3 };

// Flags of an entry: stored bit 0; bits 1 and 31 are set by the reader only.
constexpr uint32_t flag_file = 1;
constexpr uint32_t flag_backref = 2;
constexpr uint32_t flag_hash_error = 0x80000000u;

constexpr size_t magic_size = 20;
constexpr size_t tail_size = 106;     // end record and trailer
constexpr size_t eof_payload = 84;    // header digest and signature area
constexpr size_t block_size = 1048576;
extern const uint8_t magic[magic_size];
extern const uint8_t trailer[magic_size];

// Error of the archive code, thrown by value.
struct error_t {
    std::string text;
    int32_t code;
};

// Switches, read once at start-up (and by tests after setenv).
extern bool debug;       // ZRVCSD_ZRVARFS_DEBUG
extern bool show_files;  // ZRVCSD_ZRVARFS_SHOW_FILES
namespace fs {
extern uint64_t data_ttl;  // ZRVCSD_ZRVARFS_DATA_TTL, in 10-ns ticks
}
void read_switches();

const char* record_type_name(uint8_t type);
// "hdr_eof", "data_hash", "ref_data_hash", else "unknown".
const char* reader_state_name(int state);

// The 5 property bytes of the LZMA encoder, found on first use.
const std::string& lzma_props();
// Appends lzma_props() and `size` as 8 little-endian bytes.
void make_lzma_header(std::string& out, uint64_t size);

class ar_t {
public:
    // name, flags, stored length, size, digest, digest length, content position, mode
    using enum_func = std::function<void(const std::string&, const uint32_t&, const uint64_t&, const uint64_t&,
                                         const uint8_t* const&, const uint32_t&, const uint64_t&, const uint32_t&)>;
    using data_func = std::function<void(const void*, size_t)>;
    using sign_func = std::function<void(const void*, size_t)>;

    struct impl;

    // A path without extension gets ".zar". Opens nothing; `no_dedup` stores
    // every copy of equal content in full.
    ar_t(const std::string& path, bool no_dedup);
    ~ar_t();
    ar_t(const ar_t&) = delete;
    ar_t& operator=(const ar_t&) = delete;

    // Writer: a fresh empty archive, ready for add_file; false when the file
    // cannot be opened or the magic cannot be written.
    bool create();
    // Appends an entry; `name` is also the local file whose content is stored.
    // `*result` gets 1 for a back reference, else the mode used. Returns the
    // stored size in percent of the content (100 for empty content), 0 when
    // nothing was stored.
    unsigned add_file(const std::string& name, uint64_t size, unsigned quality, bool text, bool file, bool lower_name,
                      bool allow_lzma, bool allow_brotli, unsigned* result);
    // End record and trailer at the current position.
    void write_eof(bool quiet);
    // Writes the end record when entries were added, then closes.
    void close();
    // Stores the 64 bytes into the end record of the open archive.
    void write_signature(const void* signature, size_t length);

    // Reader: checks magic and tail; the stream then stands behind the magic.
    // False when the file cannot be opened, seeked or read far enough.
    bool open(bool read_only);
    // Walks to the end record and leaves the stream on its first byte. False
    // for an end record of the wrong length or, with `check`, a header digest
    // mismatch; content digest mismatches set flag_hash_error only.
    bool read(const enum_func& on_entry, bool check, const data_func& on_data, const sign_func& on_sign);
    // A read that refills the content index (unless `no_dedup`).
    void load_index();
    // Copies exactly `size` content bytes of the entry whose content records
    // begin at `position` (as reported by read) to `destination`.
    void extract(void* destination, size_t size, uint64_t position, std::string* hash);

    const std::string& path() const;
    bool exists() const;
    time_t mtime() const;
    void update_hash(const void* data, size_t length);
    // Stored bytes in percent of the content bytes added, 0 when none.
    uint64_t ratio() const;
    static const char* hash_name();

private:
    impl* impl_;
};

}  // namespace runtime::zrvar
