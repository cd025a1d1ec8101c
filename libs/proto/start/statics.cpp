#include "proto/start/statics.hpp"

#include <utility>

#include "proto/cfg/config.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/start/startup.hpp"

namespace runtime::logging {
subsystem_t SS_P2TEXTPROTO, SS_P2SHAPER, SS_P2SFTP, SS_P2CFG;
subsystem_t SS_P2TEXT_CLIENT, SS_P2TEXT_C2S, SS_P2TEXT_A2S, SS_P2TEXT_A2S_SES, SS_P2TEXT_A2S_SCH;
}

namespace network::proto {
std::atomic<uint64_t> commands_sent{0}, commands_received{0};
namespace shaper {
constinit runtime::static_slot_t<std::shared_ptr<const bandwidths_t>> empty_bandwidths;
namespace stat {
uint64_t chunks, bytes;
}
}  // namespace shaper
namespace sftp::statics {
constinit runtime::static_slot_t<packet_types_t> packet_types;
}
}  // namespace network::proto

namespace network::proto::startup {

using namespace runtime::logging;

namespace {

const std::pair<uint8_t, const char*> sftp_packet_names[] = {
    {1, "SSH_FXP_INIT"},      {2, "SSH_FXP_VERSION"},   {3, "SSH_FXP_OPEN"},     {4, "SSH_FXP_CLOSE"},
    {5, "SSH_FXP_READ"},      {6, "SSH_FXP_WRITE"},     {7, "SSH_FXP_LSTAT"},    {8, "SSH_FXP_FSTAT"},
    {9, "SSH_FXP_SETSTAT"},   {10, "SSH_FXP_FSETSTAT"}, {11, "SSH_FXP_OPENDIR"}, {12, "SSH_FXP_READDIR"},
    {13, "SSH_FXP_REMOVE"},   {14, "SSH_FXP_MKDIR"},    {15, "SSH_FXP_RMDIR"},   {16, "SSH_FXP_REALPATH"},
    {17, "SSH_FXP_STAT"},     {18, "SSH_FXP_RENAME"},   {19, "SSH_FXP_READLINK"}, {20, "SSH_FXP_SYMLINK"},
    {101, "SSH_FXP_STATUS"},  {102, "SSH_FXP_HANDLE"},  {103, "SSH_FXP_DATA"},   {104, "SSH_FXP_NAME"},
    {105, "SSH_FXP_ATTRS"},   {200, "SSH_FXP_EXTENDED"}, {201, "SSH_FXP_EXTENDED_REPLY"},
};

}  // namespace

void build()
{
    register_subsystem(SS_P2TEXTPROTO, SS_NETLRTRANSPORT, "TextProtocol");
    register_subsystem(SS_P2SHAPER, SS_P2TEXTPROTO, "TextProtocol/Shaper");
    register_subsystem(SS_P2SFTP, SS_P2TEXTPROTO, "TextProtocol/SFTP");
    register_subsystem(SS_P2CFG, SS_P2TEXTPROTO, "TextProtocol/Config");
    register_subsystem(SS_P2TEXT_CLIENT, SS_P2TEXTPROTO, "TextProto/Client");
    register_subsystem(SS_P2TEXT_C2S, SS_P2TEXT_CLIENT, "TextProto/Client/C2S");
    register_subsystem(SS_P2TEXT_A2S, SS_P2TEXT_CLIENT, "TextProto/Client/A2S");
    register_subsystem(SS_P2TEXT_A2S_SES, SS_P2TEXT_A2S, "TextProto/Client/A2S/Session");
    register_subsystem(SS_P2TEXT_A2S_SCH, SS_P2TEXT_A2S, "TextProto/Client/A2S/Periodical");
    network::proto::shaper::empty_bandwidths.construct(std::make_shared<const bandwidths_t>(
        bandwidths_t{"", uint32_t(runtime::switches::number("ZRVCSD_SHAPER_DEFAULT_QUEUESIZE")),
                     runtime::switches::number("ZRVCSD_SHAPER_DEFAULT_BANDWIDTH"), {}}));
    network::proto::commands_sent = 0;
    network::proto::commands_received = 0;
    network::proto::shaper::stat::chunks = network::proto::shaper::stat::bytes = 0;
    network::proto::cfg::debug = runtime::switches::flag("ZRVCSD_PROTO_CFG_DEBUG");
    network::proto::cfg::pretty = runtime::switches::flag("ZRVCSD_PROTO_CFG_PRETTY");
    network::proto::sftp::statics::packet_types.construct();
    for (const auto& [type, name] : sftp_packet_names)
        network::proto::sftp::statics::packet_types->emplace(type, runtime::lstr_t(name));
}

void release()
{
    network::proto::sftp::statics::packet_types.destroy();
    network::proto::shaper::empty_bandwidths.destroy();
}

}  // namespace network::proto::startup

namespace {
// Runs after the network library's start-up object; torn down before it.
struct protocol_settings_t {
    protocol_settings_t() { network::proto::startup::build(); }
    ~protocol_settings_t()
    {
        if (runtime::startup::on_fini)
            runtime::startup::on_fini("protocol");
        network::proto::startup::release();
    }
};
protocol_settings_t protocol_settings_init __attribute__((init_priority(103)));
}  // namespace

const int network::proto::detail::startup_anchor = 1;
