#pragma once
// SFTP version 3 wire values shared by the server and the client: packet and
// status numbers, file attributes (ATTRS), directory entries (NAME) and the
// context that the field parsers of one packet share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::sftp {

namespace packet {
enum : uint8_t {
    init = 1,
    version = 2,
    open = 3,
    close = 4,
    read = 5,
    write = 6,
    lstat = 7,
    fstat = 8,
    opendir = 11,
    readdir = 12,
    remove = 13,
    mkdir = 14,
    rmdir = 15,
    stat = 17,
    rename = 18,
    status = 101,
    handle = 102,
    data = 103,
    name = 104,
    attrs = 105,
};
}  // namespace packet

namespace status {
enum : uint32_t {
    ok = 0,
    eof = 1,
    no_such_file = 2,
    failure = 4,
    no_connection = 6,
    connection_lost = 7,
    op_unsupported = 8
};
}

// The version this side speaks.
inline constexpr uint32_t protocol_version = 3;
// The longest string field accepted from a peer (paths, handles, texts).
inline constexpr uint32_t max_string_length = 64 * 1024;

struct attributes_t {
    enum : uint32_t { f_size = 0x1, f_uidgid = 0x2, f_permissions = 0x4, f_acmodtime = 0x8, f_extended = 0x80000000 };
    using extension_t = std::pair<std::string, std::string>;

    uint64_t size = 0;
    bool has_size = false;
    uint32_t uid = 0;
    bool has_uid = false;
    uint32_t gid = 0;
    bool has_gid = false;
    uint32_t permissions = 0;
    bool has_permissions = false;
    uint32_t atime = 0;
    bool has_atime = false;
    uint32_t mtime = 0;
    bool has_mtime = false;
    std::vector<extension_t> extensions;

    // The flags word written for these fields: ids and times only in pairs.
    uint32_t flags() const;
    void set_size(uint64_t v) { size = v, has_size = true; }
    void set_permissions(uint32_t v) { permissions = v, has_permissions = true; }
    void set_times(uint32_t a, uint32_t m) { atime = a, mtime = m, has_atime = has_mtime = true; }
};

// One directory entry.
struct name_t {
    attributes_t attrs;
    std::string filename;
    std::string longname;
};

// The packet whose fields are being read: its type, and the bytes of it not
// consumed yet (every field read subtracts its size).
struct packet_context_t {
    uint8_t type = 0;
    uint32_t remaining = 0;
};

// The type's name for log lines; "SSH_FXP_UNKNOWN" for numbers not in the table.
const char* packet_type_name(uint8_t type);

}  // namespace network::proto::sftp
