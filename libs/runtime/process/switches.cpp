#include "runtime/process/switches.hpp"

#include <cstdlib>
#include <cstring>

#include "runtime/process/env.hpp"
#include "runtime/errors/exceptions.hpp"

namespace runtime::switches {

namespace {

constexpr uint64_t none = UINT64_MAX;

const row_t rows[] = {
    {"ZRVCSD_STACK_TRACE", k_flag, 0, 0, none, none},
    {"ZRVCSD_STACK_TRACE_WITH_ADDRESS", k_flag, 0, 0, none, none},
    {"ZRVCSD_STACK_TRACE_WITH_MODULE", k_flag, 0, 0, none, none},
    {"ZRVCSD_RWLOCK_WRITEPREFERED", k_flag, 0, 0, none, none},
    {"ZRVCSD_CPUs", k_cpus, 0, 0, 0x7FFFFFFF, none},
    {"ZRVCSD_SPINLOCK_DISABLE", k_flag, 0, 0, none, none},
    {"ZRVCSD_SPINLOCK_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_THREAD_STACK_SIZE", k_number, 524288, 65536, none, none},
    {"ZRVCSD_DATE_DELIMITER", k_text, 0, 0, none, none},
    {"ZRVCSD_NO_LASTREPEAT", k_flag, 0, 0, none, none},
    {"ZRVCSD_LASTREPEAT_VERBOSE", k_flag, 0, 0, none, none},
    {"ZRVCSD_LOG_RECREATE_GAP", k_number, 5, 0, none, none},
    {"ZRVCSD_LOG_DEFAULT_LEVEL", k_text, 0, 0, none, none},
    {"ZRVCSD_DYNALIB_TTL", k_number, 60, 0, none, none},
    {"ZRVCSD_DEBUG_DYNALIB", k_flag, 0, 0, none, none},
    {"ZRVCSD_INTERNAL_UUID", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_ZSTREAM", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_ZLIB_MEMORY", k_flag, 0, 0, none, none},
    {"ZRVCSD_ZLIB_WINDOW_SIZE", k_number, 15, 0, none, 15},
    {"ZRVCSD_ZLIB_MEMORY_LEVEL", k_number, 7, 0, none, 9},
    {"ZRVCSD_DEBUG_IFCACHE", k_flag, 0, 0, none, none},
    {"ZRVCSD_BROTLI_MEMORY_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_REGEXP_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_PCRE_JIT", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_GOST_SIGNATURE", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_GOST_EXCHANGE", k_flag, 0, 0, none, none},
    {"ZRVCSD_ZRVARFS_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_ZRVARFS_SHOW_FILES", k_flag, 0, 0, none, none},
    {"ZRVCSD_ZRVARFS_DATA_TTL", k_number, 60, 3, none, none},
    {"ZRVCSD_ENVIRONMENT_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_DNS", k_flag, 0, 0, none, none},
    {"ZRVCSD_DEBUG_DNS_CACHE", k_flag, 0, 0, none, none},
    {"ZRVCSD_SILENT_UNIVERSAL_RESOLVE", k_flag, 0, 0, none, none},
    {"ZRVCSD_NO_REQUEST_CACHE", k_flag, 0, 0, none, none},
    {"ZRVCSD_NETWORK_REQUEST_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_TRANSPORT_LAYER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_ZFILTER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_STREAM_BUFFER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_STREAM_SOCKET_DELAY", k_flag, 0, 0, none, none},
    {"ZRVCSD_STREAM_SOCKET_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_STREAM_SOCKET_DEEP_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_STREAM_ENDPOINT_WITH_PTR", k_flag, 0, 0, none, none},
    {"ZRVCSD_NETWORK_TLS_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_NETWORK_UDP_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_NETWORK_STIMER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_NETWORK_PTIMER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_DUMP_REPO_COMMANDS", k_flag, 0, 0, none, none},
    {"ZRVCSD_PROTO_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_PROTOCOL_CLIENT_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_ACK_RANGE_SEQ", k_flag, 0, 0, none, none},
    {"ZRVCSD_SHAPER_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_SHAPER_CHUNK_SIZE", k_number, 7168, 1024, none, none},
    // Lowered first to 0xFFFFFFFF, then above 1,023 to 1,024.
    {"ZRVCSD_SHAPER_CHUNK_WINDOW", k_number, 16, 1, 0xFFFFFFFF, 1024},
    {"ZRVCSD_SHAPER_DEFAULT_BANDWIDTH", k_number, none, 0, none, none},
    {"ZRVCSD_SHAPER_DEFAULT_QUEUESIZE", k_number, 0, 0, 0xFFFFFFFF, none},
    {"ZRVCSD_SFTP_DATA_CHUNK_SIZE", k_number, 16384, 256, 104857600, none},
    {"ZRVCSD_SFTP_NAME_BUNDLE_SIZE", k_number, 10, 1, 1024, none},
    {"ZRVCSD_SFTP_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_SFTP_AGENT_VFS_FILES", k_number, 64, 64, 4096, none},
    {"ZRVCSD_SFTP_AGENT_VFS_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_PROTO_CFG_DEBUG", k_flag, 0, 0, none, none},
    {"ZRVCSD_PROTO_CFG_PRETTY", k_flag, 0, 0, none, none},
};
constexpr size_t row_count = sizeof rows / sizeof rows[0];

// Plain members only: the table is read before dynamic initialisation.
struct value_t {
    uint64_t number;
    std::string* text;  // null when unset; kept to exit
};
value_t values[row_count];

size_t index_of(const char* name)
{
    for (size_t i = 0; i < row_count; ++i)
        if (std::strcmp(rows[i].name, name) == 0)
            return i;
    exceptions_namespace::BUG_exception::raise("unknown switch %s", name);
}

uint64_t read_row(const row_t& r)
{
    switch (r.kind) {
    case k_flag:
        return env::defined(r.name) ? 1 : 0;
    case k_cpus:
        return static_cast<uint64_t>(env::cpus());
    case k_number: {
        const uint64_t v = env::value(r.name, r.fallback, r.min, r.max);
        return v > r.then_max ? r.then_max : v;
    }
    case k_text:
        return 0;
    }
    return 0;
}

}  // namespace

const row_t* table(size_t& count)
{
    count = row_count;
    return rows;
}

const row_t& row(const char* name) { return rows[index_of(name)]; }

bool read_flag(const char* name) { return read_row(row(name)) != 0; }
uint64_t read_number(const char* name) { return read_row(row(name)); }

void read_all()
{
    for (size_t i = 0; i < row_count; ++i) {
        values[i].number = read_row(rows[i]);
        const char* text = rows[i].kind == k_text ? std::getenv(rows[i].name) : nullptr;
        delete values[i].text;
        values[i].text = text ? new std::string(text) : nullptr;
    }
}

bool flag(const char* name) { return values[index_of(name)].number != 0; }
uint64_t number(const char* name) { return values[index_of(name)].number; }
const char* text(const char* name)
{
    const value_t& v = values[index_of(name)];
    return v.text ? v.text->c_str() : nullptr;
}

}  // namespace runtime::switches
