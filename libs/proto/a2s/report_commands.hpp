#pragma once
// Reports of the scanning side: scan begin and end, threats, behaviour-
// blocking events, scheduled-job results and statistics wait for the
// server's acknowledgement and tell their completion whether it came; the
// scan-task state and statistics and the component start are sent once.
// The meaning of each item belongs to the agent core that fills it.

#include <cstdint>
#include <string>

#include "proto/a2s/async_cmd.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s::commands {

using done_t = async_cmd::completion_t::function_t;

sh_async_cmd begin(const std::string& a, const std::string& b, uint32_t c, const std::string& d, uint32_t e, uint32_t f,
                   done_t done);
sh_async_cmd end(const std::string& a, const std::string& b, uint32_t c, uint32_t d, done_t done);
// Twelve items from 3.13 (k and l), ten before. `f` is the status bit set:
// scan errors are refused by NOSCANERROR, plain threats by NOINFECTION.
sh_async_cmd virus(const std::string& a, const std::string& b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                   const std::string& g, const std::string& h, const std::string& i, const std::string& j, done_t done,
                   const std::string& k, const std::string& l);
// From 3.12; l and m from 3.13.
sh_async_cmd hips(const std::string& a, uint32_t b, const std::string& c, uint32_t d, const std::string& e, uint32_t f,
                  bool g, bool h, uint32_t i, const std::string& j, const std::string& k, done_t done,
                  const std::string& l, const std::string& m);
// The wire form is fixed now, from the version agreed with `client`: s2
// goes only to servers of 3.1 or later. Waits for ACCEPTED.
sh_async_cmd job_executed(const if_command_client_t& client, uint32_t job, const std::string& s1, const std::string& s2,
                          const std::string& s3, const std::string& s4, done_t done);
sh_async_cmd statistics(const std::string& text, done_t done);
sh_async_cmd iscan_state(const std::string& a, const std::string& b, const std::string& c);
sh_async_cmd iscan_stat(const std::string& a, const std::string& b);
// Servers below 2.7 get kinds above 4 as 4.
sh_async_cmd c_start(uint32_t id, child_type_t kind, uint32_t c, const std::string& a, const std::string& b,
                     runtime::timestamp_t time);

// The refusal word of a threat report with status bits `f`.
const char* virus_refusal(uint32_t f);

}  // namespace network::proto::a2s::commands
