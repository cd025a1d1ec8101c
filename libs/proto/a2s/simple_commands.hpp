#pragma once
// Factories of the agent's commands that carry one finished parameter text:
// reports that need no answer (some restart the idle timer after they left),
// QCHANGE, which waits for QCHANGEACK, and the acknowledgements of server
// requests. Their slots are the rows of the command table.

#include <cstdint>
#include <string>

#include "proto/a2s/async_cmd.hpp"

namespace network::proto::a2s::commands {

sh_async_cmd c_end(uint64_t id);
sh_async_cmd virus_bases(const std::string& text);
sh_async_cmd base_status(const std::string& text);
sh_async_cmd installed(const std::string& text);
sh_async_cmd modules(const std::string& text);
sh_async_cmd offline_done(const std::string& text);
sh_async_cmd admin_msg_accepted(const std::string& text);
sh_async_cmd message_received(const std::string& text);
sh_async_cmd netinst_id_check(const std::string& text);
// The text travels %-quoted.
sh_async_cmd netinst_id(const std::string& text);
sh_async_cmd q_change(const std::string& text);
sh_async_cmd q_rescan_result(const std::string& text);
sh_async_cmd q_rescan_started(const std::string& text);
sh_async_cmd q_rescan_finished(const std::string& text);
sh_async_cmd q_sync_check(uint64_t n);
sh_async_cmd q_cleanack(const std::string& text);
sh_async_cmd q_restoreack(const std::string& text);
// APPCTLBASEREADY: "a b n c m", the texts %-quoted.
sh_async_cmd appcontrol_base_ready(const std::string& a, const std::string& b, uint64_t n, const std::string& c,
                                   uint64_t m);

}  // namespace network::proto::a2s::commands
