#include "proto/a2s/simple_commands.hpp"

#include <memory>

#include "runtime/text/quote.hpp"

namespace network::proto::a2s::commands {

namespace {

// The slots of one command word.
struct row_t {
    const char* word;
    const char* reply;    // null: no answer
    const char* refusal;  // "" for none
    bool idle_timer;
};

class listed_cmd : public simple_async_cmd {
public:
    listed_cmd(const row_t& row, std::string text) : simple_async_cmd(row.word, std::move(text)), row_(row) {}
    bool want_reply() const override { return row_.reply != nullptr; }
    std::string reply_name() const override { return row_.reply ? row_.reply : ""; }
    std::string refusal_name() const override { return row_.refusal; }
    bool starts_idle_timer() const override { return row_.idle_timer; }

private:
    const row_t row_;
};

sh_async_cmd make(const row_t& row, std::string text) { return std::make_shared<listed_cmd>(row, std::move(text)); }

}  // namespace

sh_async_cmd c_end(uint64_t id) { return make({"CEND", nullptr, "NORUN", true}, std::to_string(id)); }
sh_async_cmd virus_bases(const std::string& text) { return make({"VIRUSBASES", nullptr, "", true}, text); }
sh_async_cmd base_status(const std::string& text) { return make({"BASESTATUS", nullptr, "", true}, text); }
sh_async_cmd installed(const std::string& text) { return make({"INSTALLED", nullptr, "NOCOMPONENTS", false}, text); }
sh_async_cmd modules(const std::string& text) { return make({"MODULES", nullptr, "NOMODULES", false}, text); }
sh_async_cmd offline_done(const std::string& text) { return make({"OFFLINEDONE", nullptr, "", false}, text); }
sh_async_cmd admin_msg_accepted(const std::string& text)
{
    return make({"ADMINMESSAGE_ACCEPTED", nullptr, "", false}, text);
}
sh_async_cmd message_received(const std::string& text) { return make({"MESSAGERECEIVED", nullptr, "", false}, text); }
sh_async_cmd netinst_id_check(const std::string& text) { return make({"NETINSTIDCHECK", nullptr, "", false}, text); }

sh_async_cmd netinst_id(const std::string& text)
{
    std::string quoted;
    runtime::quote(text.data(), text.size(), quoted);
    return make({"NETINSTID", nullptr, "", false}, std::move(quoted));
}

sh_async_cmd q_change(const std::string& text) { return make({"QCHANGE", "QCHANGEACK", "NOQUARANTINE", false}, text); }
sh_async_cmd q_rescan_result(const std::string& text)
{
    return make({"QRESCANRESULT", nullptr, "NOQUARANTINE", true}, text);
}
sh_async_cmd q_rescan_started(const std::string& text)
{
    return make({"QRESCANSTARTED", nullptr, "NOQUARANTINE", true}, text);
}
sh_async_cmd q_rescan_finished(const std::string& text)
{
    return make({"QRESCANFINISHED", nullptr, "NOQUARANTINE", true}, text);
}
sh_async_cmd q_sync_check(uint64_t n) { return make({"QSYNCCHECK", nullptr, "NOQUARANTINE", true}, std::to_string(n)); }
sh_async_cmd q_cleanack(const std::string& text) { return make({"QCLEANACK", nullptr, "NOQUARANTINE", false}, text); }
sh_async_cmd q_restoreack(const std::string& text)
{
    return make({"QRESTOREACK", nullptr, "NOQUARANTINE", false}, text);
}

}  // namespace network::proto::a2s::commands
