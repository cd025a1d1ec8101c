#include "frame/app/start_switches.hpp"

#include "frame/app/start_order.hpp"
#include "runtime/process/env.hpp"

// Named by frame/app/startup_link.hpp: programs that include it keep this unit.
namespace frame_startup {
extern const int switches_anchor;
const int switches_anchor = 0;
}  // namespace frame_startup

namespace start_switches {

const switch_t table[5] = {
    {"ZRVCSD_ACK_RANGE_SEQ", kind_t::flag, 0, 0, 0},
    {"ZRVCSD_PROTOCOL_CLIENT_DEBUG", kind_t::flag, 0, 0, 0},
    {"ZRVCSD_SFTP_AGENT_VFS_DEBUG", kind_t::flag, 0, 0, 0},
    {"ZRVCSD_SFTP_AGENT_VFS_FILES", kind_t::number, 64, 64, 4096},
    {"ZRVCSD_SET_LOCALE_DEBUG", kind_t::flag, 0, 0, 0},
};

bool read_flag(const char* name) { return runtime::env::defined(name); }

uint64_t read_number(const switch_t& row) { return runtime::env::value(row.name, row.fallback, row.min, row.max); }

values_t::values_t()
    : ack_range_seq(read_flag(table[0].name)),
      protocol_client_debug(read_flag(table[1].name)),
      sftp_vfs_debug(read_flag(table[2].name)),
      sftp_vfs_files(read_number(table[3])),
      set_locale_debug(read_flag(table[4].name))
{
}

__attribute__((init_priority(ZV_START_SWITCHES))) const values_t values;

}  // namespace start_switches
