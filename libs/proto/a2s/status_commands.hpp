#pragma once
// Reports of the station and its products: product and update states, the
// agent's status, user logons, location, mesh links, reboot state, removal
// of the product, the replies to a system-report order (which wait for
// ACCEPTED) and the update download, which waits in lane 1 until its
// transfer is acknowledged (success) or the update error arrives (failure).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/a2s/async_cmd.hpp"
#include "proto/text/body_writer.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::commands {

using done_t = async_cmd::completion_t::function_t;

// One product of a state report.
struct product_state_t {
    std::string id;
    uint64_t first = 0;
    char state = 0;  // a product in state 'S' has no second number on the wire
    uint64_t second = 0;
    bool flag = false;
};

// A security identifier: revision, 48-bit authority, sub-authorities.
struct security_id_t {
    uint8_t revision = 1;
    uint64_t authority = 0;
    std::vector<uint32_t> sub_authorities;

    // "S-1-5-21-...": the authority in decimal below 2^32, else 0x and
    // twelve hex digits.
    std::string to_text() const;
};

// PRODUCTSTATUS, or ANF_STATE with `anf`. Servers below 2.10 do not get the
// agent's and the upgrader's own packages; from 2.20 the state letter is
// followed by the product's flag digit.
sh_async_cmd product_state(const std::string& name, const std::vector<product_state_t>& products, bool anf);
// `n` goes from 3.60.
sh_async_cmd agent_status(const std::string& text, uint32_t n);
// The security identifier (none: "%Z") goes from 3.50.
sh_async_cmd user_logon(const std::string& name, unsigned long a, runtime::timestamp_t time, unsigned long b,
                        const std::string& text, bool flag, const security_id_t* sid);
sh_async_cmd geolocation(const std::string& a, int32_t n, const std::string& b);
// From 3.62.
sh_async_cmd station_link(std::string&& text, runtime::timestamp_t time, bool flag);
// From 3.1, below 3.60.
sh_async_cmd reboot_status(int32_t state);
sh_async_cmd deinstalled(const std::string& a, const std::string& b, done_t done);

// SYSINFORC, from 3.62: START, STOP, OK, FAIL (with a text) and PROGRESS
// (with a percentage) of the system report `id`.
sh_async_cmd sysinfo_started(const std::string& id);
sh_async_cmd sysinfo_stopped(const std::string& id);
sh_async_cmd sysinfo_ok(const std::string& id, const std::string& text);
sh_async_cmd sysinfo_failed(const std::string& id, const std::string& text);
sh_async_cmd sysinfo_progress(const std::string& id, int32_t percent);

// ARQ_UPDATE for `name` with the body "size n data"; the range "c:d" goes
// from 2.20 and only when d is not 0. `keep` lives as long as the command.
// The file's pieces (SRS_UPDATE bodies) go into `pieces`; without it a piece
// has nowhere to go and is refused.
sh_async_cmd update_download(const std::string& name, uint64_t size, int32_t n, std::vector<uint8_t> data,
                             std::shared_ptr<void> keep, done_t done, uint32_t c = 0, uint32_t d = 0,
                             std::shared_ptr<body_writer_iface> pieces = {});

}  // namespace network::proto::a2s::commands
