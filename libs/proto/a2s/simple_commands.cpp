#include "proto/a2s/simple_commands.hpp"

#include <memory>

#include "proto/a2s/command_table.hpp"
#include "runtime/text/quote.hpp"

namespace network::proto::a2s::commands {

namespace {

sh_async_cmd make(const char* word, std::string text)
{
    return std::make_shared<listed_cmd<simple_async_cmd>>(word, word, std::move(text));
}

}  // namespace

sh_async_cmd c_end(uint64_t id) { return make("CEND", std::to_string(id)); }
sh_async_cmd virus_bases(const std::string& text) { return make("VIRUSBASES", text); }
sh_async_cmd base_status(const std::string& text) { return make("BASESTATUS", text); }
sh_async_cmd installed(const std::string& text) { return make("INSTALLED", text); }
sh_async_cmd modules(const std::string& text) { return make("MODULES", text); }
sh_async_cmd offline_done(const std::string& text) { return make("OFFLINEDONE", text); }
sh_async_cmd admin_msg_accepted(const std::string& text) { return make("ADMINMESSAGE_ACCEPTED", text); }
sh_async_cmd message_received(const std::string& text) { return make("MESSAGERECEIVED", text); }
sh_async_cmd netinst_id_check(const std::string& text) { return make("NETINSTIDCHECK", text); }

sh_async_cmd netinst_id(const std::string& text)
{
    std::string quoted;
    runtime::quote(text.data(), text.size(), quoted);
    return make("NETINSTID", std::move(quoted));
}

sh_async_cmd q_change(const std::string& text) { return make("QCHANGE", text); }
sh_async_cmd q_rescan_result(const std::string& text) { return make("QRESCANRESULT", text); }
sh_async_cmd q_rescan_started(const std::string& text) { return make("QRESCANSTARTED", text); }
sh_async_cmd q_rescan_finished(const std::string& text) { return make("QRESCANFINISHED", text); }
sh_async_cmd q_sync_check(uint64_t n) { return make("QSYNCCHECK", std::to_string(n)); }
sh_async_cmd q_cleanack(const std::string& text) { return make("QCLEANACK", text); }
sh_async_cmd q_restoreack(const std::string& text) { return make("QRESTOREACK", text); }

sh_async_cmd appcontrol_base_ready(const std::string& a, const std::string& b, uint64_t n, const std::string& c,
                                   uint64_t m)
{
    std::string text;
    runtime::quote(a.data(), a.size(), text);
    text += ' ';
    runtime::quote(b.data(), b.size(), text);
    text += ' ' + std::to_string(n) + ' ';
    runtime::quote(c.data(), c.size(), text);
    text += ' ' + std::to_string(m);
    return make("APPCTLBASEREADY", std::move(text));
}

}  // namespace network::proto::a2s::commands
