#include "proto/a2s/client.hpp"

#include <boost/asio/post.hpp>

#include "proto/a2s/detail/log.hpp"
#include "proto/a2s/periodic_senders.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/shaper/bandwidths.hpp"
#include "proto/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;

}  // namespace

extern const int server_handlers_anchor;
// Links the unit that registers the server commands' handlers.
[[gnu::used]] const int* const server_handlers_link = &server_handlers_anchor;

bool range_metadata_t::same_entity(const shaper::metadata_t& other) const
{
    const auto* range = dynamic_cast<const range_metadata_t*>(&other);
    return range && range->seq == seq;
}

std::shared_ptr<client> client::create(std::shared_ptr<network::transformation_iface> lower)
{
    const boost::asio::executor executor = lower->executor();
    auto session = session_layer::create(std::move(lower));
    auto shaper = std::make_shared<shaper::controller>(executor, std::make_shared<const bandwidths_t>(), 0,
                                                       shaper::settings().chunk_size);
    std::shared_ptr<client> self(new client(session, std::move(shaper)));
    self->connect_to_lower(*session);
    session->subscribe(std::weak_ptr<session_layer::events_t>(self));
    self->env_worker_ = std::make_shared<env_worker>(executor);
    self->wifi_worker_ = std::make_shared<wifi_worker>(executor);
    self->filesystem_worker_ = std::make_shared<filesystem_worker>(executor);
    self->env_worker_->connect_signals(self);
    self->wifi_worker_->connect_signals(self);
    self->filesystem_worker_->connect_signals(self);
    return self;
}

client::client(std::shared_ptr<session_layer> session, std::shared_ptr<shaper::controller> shaper)
    : shaper::if_client_in_t(*shaper),
      session_(std::move(session)),
      shaper_(std::move(shaper)),
      machine_(this),
      ack_range_seq_(runtime::switches::flag("ZRVCSD_ACK_RANGE_SEQ"))
{
}

client::~client() = default;

boost::asio::executor client::executor() const { return session_->connection().text_layer()->executor(); }

void client::connect(const std::string& target, const connection_params_t& params) { session_->connect(target, params); }

void client::send(const sh_async_cmd& command)
{
    if (!command)
        return;
    const auto& capabilities = session_->server_capabilities();
    if (!admit(*command, *this, [&](const std::string& word) { return capabilities.has(word.c_str()); }))
        return;
    if (command->want_reply())
        machine_.ev_async_send_cmd_with_reply(command);
    else
        machine_.ev_async_send_cmd(command);
}

void client::request_time_sync()
{
    if (server_version_at_least(2, 7))
        send(std::make_shared<commands::time_sync>());
}

uint32_t client::send_raw(network::request_queue&& request) { return session_->send(std::move(request)); }

void client::smart_disconnect()
{
    boost::asio::post(executor(), [self = shared_from_this()] {
        A2S_LOG(logging::LL_TRACE3, "Smart disconnect: raise on_before_disconnect signal");
        self->on_before_disconnect();
        A2S_LOG(logging::LL_TRACE3, "Smart disconnect: do low-level disconnect");
        self->session_->disconnect();
    });
}

void client::on_flatenvrc(const std::vector<std::string>& params) { env_worker_->on_flatenvrc(params); }

void client::set_env_storage(sh_env_storage storage, int64_t period)
{
    env_worker_->configure(std::move(storage), period);
}
void client::set_wifi_storage(sh_wifi_storage storage, int64_t period)
{
    wifi_worker_->configure(std::move(storage), period);
}
void client::set_filesystem_storage(int64_t period) { filesystem_worker_->configure(nullptr, period); }

bool client::is_ready() { return session_->is_ready(); }

std::string client::name() { return session_->connection().name(); }

bool client::server_version_at_least(unsigned major, unsigned minor) const
{
    return session_->version_at_least(major, minor);
}

void client::send_ack_range(const shaper::sh_metadata_t& metadata)
{
    const auto* range = dynamic_cast<const range_metadata_t*>(metadata.get());
    if (!range)
        ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "ACK_RANGE without a range record");
    cmd::params_t params;
    if (!server_version_at_least(3, 1)) {
        params.emplace_back(std::to_string(range->seq), false);
        params.emplace_back(range->range, true);
    } else if (ack_range_seq_) {
        params.emplace_back(std::to_string(range->seq), false);
    }
    send_raw(cmd::make_command("ACK_RANGE", params));
}

void client::send_sftpvfslist()
{
    if (!server_version_at_least(3, 11))
        return;
    const bool full =
        !restricted && !session_->server_capabilities().has("NOSFTP") && session_->server_info().full_sftp;
    sftp::server_layer_t::factories_t list;
    const std::weak_ptr<client> weak = weak_from_this();
    list.emplace("APPCTLDB", [weak]() -> sftp::sh_server_t {
        const auto self = weak.lock();
        return self ? self->appctldb() : nullptr;
    });
    if (full) {
        for (const auto& kind : {sftp::vfs::ctor_sysinfo(), sftp::vfs::ctor_real()})
            list.emplace(kind.name, kind.factory);
    }
    sftp_.reset();
    sftp_ = std::make_unique<sftp::vfs_registry_t>(
        std::move(list), [this](network::request_queue&& q) { send_raw(std::move(q)); }, name());
}

std::shared_ptr<sftp::vfs::appctldb_vfs_t> client::appctldb()
{
    auto view = std::atomic_load(&appctldb_);
    if (view)
        return view;
    auto made = std::make_shared<sftp::vfs::appctldb_vfs_t>();
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> expected;
    if (std::atomic_compare_exchange_strong(&appctldb_, &expected, made))
        return made;
    return expected;
}

void client::add_hash_db(const sftp::vfs::appctldb_vfs_t::hash_db_t& db)
{
    if (sftp_)
        appctldb()->add_hash_db(db);
}

void client::remove_hash_db(const std::string& name)
{
    if (sftp_)
        appctldb()->remove_hash_db(name);
}

void client::session_connected(connection_errors code, const char* text)
{
    if (code == connection_errors::none) {
        machine_.ev_connect();
        if (server_version_at_least(2, 4))
            send(commands::offline_done("%Z"));
        if (session_->flavour() != c2s::flavour_polmira)
            send_sftpvfslist();
    }
    on_connected(code, text);
}

void client::session_disconnected(const std::string& /*reason*/)
{
    machine_.ev_disconnect();
    sftp_.reset();
    on_disconnected();
}

void client::session_violation(const char* reason) { on_violation(reason); }
void client::session_event(connection_event event) { on_connection_event(event); }
void client::session_text(const char* text) { on_session_text(text); }
void client::session_credentials(const char* id, const char* password) { on_credentials(id, password); }
void client::session_identification_reply(const std::string& text) { on_identification_reply(text); }

}  // namespace network::proto::a2s
