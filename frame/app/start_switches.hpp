#pragma once
// Environment switches of the server client, the SFTP file systems and the
// text layer. Each is read once, before main, into a program-wide constant;
// later changes of the environment have no effect. A flag is on when the
// variable is present, whatever its value (also empty or "0").

#include <cstdint>

namespace start_switches {

enum class kind_t { flag, number };

struct switch_t {
    const char* name;
    kind_t kind;
    uint64_t fallback, min, max;  // numbers only
};

// The switches, in the order in which they are read at start.
extern const switch_t table[5];

// Readers for the current environment; the constants below hold their
// answers at start.
bool read_flag(const char* name);
uint64_t read_number(const switch_t& row);

struct values_t {
    values_t();  // reads the five switches, in table order

    bool ack_range_seq;          // ZRVCSD_ACK_RANGE_SEQ
    bool protocol_client_debug;  // ZRVCSD_PROTOCOL_CLIENT_DEBUG
    bool sftp_vfs_debug;         // ZRVCSD_SFTP_AGENT_VFS_DEBUG
    uint64_t sftp_vfs_files;     // ZRVCSD_SFTP_AGENT_VFS_FILES: handle slots per file system
    bool set_locale_debug;       // ZRVCSD_SET_LOCALE_DEBUG
};

// The switches as the environment held them at start.
extern const values_t values;

}  // namespace start_switches
