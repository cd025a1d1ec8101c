#include "agent/core/client_tie.hpp"

#include <atomic>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace {

using qe::ClientMessage;
using qe::ServerMessage;

std::atomic<std::uint32_t> client_count{0};

[[noreturn]] void refuse(zv::ErrorCode code) { throw boost::system::system_error(zv::make_error_code(code)); }

// A request without a field its kind needs; the text names the field.
class missing_field_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks that `request` holds each of the fields named.
void require(const ClientMessage& request, std::initializer_list<const char*> fields)
{
    for (const char* field : fields)
        if (!request.GetReflection()->HasField(request, ClientMessage::descriptor()->FindFieldByName(field)))
            throw missing_field_t(ClientMessage::ClientMessageTag_Name(request.tag()) + " without " + field);
}

std::string client_name(std::uint32_t number)
{
    char text[24];
    std::snprintf(text, sizeof text, "Client 0x%x", number);
    return text;
}

void set_error(ServerMessage& message, zv::ErrorCode code, const std::string& what)
{
    message.mutable_error()->set_code(code);
    message.mutable_error()->set_what(what);
}

}  // namespace

std::shared_ptr<qe_client_tie_t> qe_client_tie_t::create(qe_server_messages_store_t& store,
                                                         std::shared_ptr<cf_ipc_socket_t> socket,
                                                         const qe_client_peer_t& peer,
                                                         std::shared_ptr<qe_client_links_t> links)
{
    auto tie = std::make_shared<qe_client_tie_t>(store, peer, std::move(links));
    tie->attach(std::move(socket));
    tie->async_read_header();
    return tie;
}

qe_client_tie_t::qe_client_tie_t(qe_server_messages_store_t& store, const qe_client_peer_t& peer,
                                 std::shared_ptr<qe_client_links_t> links)
    : store_(store), peer_(peer), links_(std::move(links)), number_(++client_count), name_(client_name(number_))
{
    // The link's own warnings name the peer.
    set_log_prefix(name_ + " (" + peer_.text() + "): ");
    links_->join(member_, peer_);
    log(cf_log_t::Debug, "Created");
}

qe_client_tie_t::~qe_client_tie_t()
{
    links_->leave(member_);
    unsubscribe_notifications();
    admin_messages_changed_.disconnect();
    log(cf_log_t::Debug, "Destroyed");
}

void qe_client_tie_t::log(int level, const std::string& text) const
{
    cf_log(level, [&] { return name_ + ": " + text; });
}

void qe_client_tie_t::warn(const std::string& text)
{
    links_->warn([&] { return name_ + ": " + text; });
}

void qe_client_tie_t::log_warning(const std::string& text)
{
    links_->warn([&] { return text; });
}

void qe_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    ClientMessage request;
    // Parsed partially and then checked, so that protobuf writes no line of
    // its own about a client's bad frame.
    if (!request.ParsePartialFromZeroCopyStream(&input) || !request.IsInitialized()) {
        on_error(zv::make_error_code(zv::EC_BAD_MESSAGE_FORMAT));
        return;
    }
    try {
        dispatch(request);
    } catch (const missing_field_t& e) {
        warn(zv::make_error_code(zv::EC_PROTOCOL_VIOLATION).message() + ": " + e.what());
        close();
    } catch (const std::exception& e) {
        on_error(exception_to_error_code(e));
    }
}

void qe_client_tie_t::close_over_limit(std::uint64_t held, std::uint64_t cap)
{
    warn(peer_.text() + " takes " + std::to_string(held) + " bytes of the " + std::to_string(cap) +
         " all client links may hold; closing the link");
    close();
}

void qe_client_tie_t::close_for_newer()
{
    log(cf_log_t::Debug, "Closed for a newer connection");
    close();
}

void qe_client_tie_t::on_error(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof) {
        log(cf_log_t::Debug, "Disconnected");
        requests_ended_ = true;
        close_when_answered();
        return;
    }
    if (error == boost::asio::error::no_buffer_space)
        // The link said why in a Warning of its own.
        log(cf_log_t::Debug, error.message());
    else
        warn(error.message());
    close();
}

void qe_client_tie_t::dispatch(const ClientMessage& request)
{
    log(cf_log_t::Debug, "--> " + ClientMessage::ClientMessageTag_Name(request.tag()));
    switch (request.tag()) {
    case ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS:
        return subscribe_to_show_notifications();
    case ClientMessage::LOAD_NOTIFICATIONS:
        return load_notifications(request);
    case ClientMessage::LOAD_NOTIFICATION_UUIDS:
        return load_notification_uuids(request);
    case ClientMessage::REMOVE_NOTIFICATIONS:
        return remove_notifications(request);
    case ClientMessage::MARK_AS_READ_NOTIFICATIONS:
        return mark_as_read_notifications(request);
    case ClientMessage::REMOVE_NOTIFICATIONS_ALL:
        return remove_notifications_all(request);
    case ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL:
        return mark_as_read_notifications_all(request);
    case ClientMessage::GET_SERVERS_REQUEST:
        return get_servers(request);
    case ClientMessage::GET_STATIONS_REQUEST:
        return get_stations(request);
    case ClientMessage::GET_UNREAD_UUIDS_REQUEST:
        return get_unread_uuids(request);
    case ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES:
        return subscribe_to_admin_messages();
    }
    refuse(zv::EC_UNEXPECTED_MESSAGE);
}

template <typename Result, typename Fill>
auto qe_client_tie_t::answer(tag_t tag, std::uint64_t serial, Fill fill)
{
    ++queries_;
    return [link = shared_from_this(), tag, serial, fill](const std::exception_ptr& error, Result result) mutable {
        // Released here, on the io thread: the store's worker may drop the
        // last copy of the completion.
        const auto self = std::move(link);
        if (!self)
            return;
        --self->queries_;
        if (!self->is_open())
            return;
        if (self->peer_gone()) {
            self->log(cf_log_t::Debug, "Disconnected");
            self->close();
            return;
        }
        ServerMessage message;
        message.set_tag(tag);
        message.set_serial(serial);
        if (error)
            exception_ptr_to_error(message.mutable_error(), error);
        else
            fill(message, result);
        self->send(message);
        self->resume_reading();
    };
}

void qe_client_tie_t::close_when_answered()
{
    // A client that has closed both ways reads nothing either.
    if (peer_gone() || (queries_ == 0 && pending_size() == 0 && in_flight_size() == 0))
        close();
}

void qe_client_tie_t::on_send_drained()
{
    if (requests_ended_)
        close_when_answered();
}

bool qe_client_tie_t::reading_held() const
{
    return queries_ > 0 || pending_size() + in_flight_size() >= links_->limits().answers;
}

bool qe_client_tie_t::within_caps(const ClientMessage& request, tag_t tag)
{
    const auto& filter = request.filter();
    const int values = filter.servers_size() + filter.stations_size() + filter.types_size();
    std::string what;
    if (tag == ServerMessage::NOTIFICATIONS_LOADED && request.limit() > max_limit)
        what = "The limit " + std::to_string(request.limit()) + " is beyond the largest, " + std::to_string(max_limit);
    else if (values > max_filter_values)
        what = "The filter holds " + std::to_string(values) + " values; at most " + std::to_string(max_filter_values) +
               " are allowed";
    else if (request.sorting_size() > max_sort_keys)
        what = "The request holds " + std::to_string(request.sorting_size()) + " sort keys; at most " +
               std::to_string(max_sort_keys) + " are allowed";
    else
        return true;
    ServerMessage message;
    message.set_tag(tag);
    message.set_serial(request.serial());
    set_error(message, zv::EC_LIMIT_REACHED, what);
    send(message);
    return false;
}

bool qe_client_tie_t::allowed(const ClientMessage& request, tag_t event)
{
    if (peer_.may_change)
        return true;
    warn(ClientMessage::ClientMessageTag_Name(request.tag()) + " refused: " + peer_.text() +
         " may not change the messages of every user");
    ServerMessage message;
    message.set_tag(event);
    if (request.has_serial())
        message.set_serial(request.serial());
    set_error(message, zv::EC_PERMISSION_DENIED, "Only root and the administrators may change server messages");
    send(message);
    return false;
}

void qe_client_tie_t::subscribe_to_show_notifications()
{
    subscribe_notifications();
    send_show_notifications_info(store_.is_open());
}

void qe_client_tie_t::load_notifications(const ClientMessage& request)
{
    require(request, {"serial", "filter", "limit"});
    if (!within_caps(request, ServerMessage::NOTIFICATIONS_LOADED))
        return;
    boost::optional<qe::Notification> after;
    if (request.has_notification_gt())
        after = request.notification_gt();
    store_.load_notifications(request.filter(), request.limit(), request.sorting(), after,
                              answer<qe_server_messages_store_t::notifications_t>(
                                  ServerMessage::NOTIFICATIONS_LOADED, request.serial(),
                                  [](ServerMessage& m, qe_server_messages_store_t::notifications_t& r) {
                                      m.mutable_notifications()->Swap(&r);
                                  }));
}

void qe_client_tie_t::load_notification_uuids(const ClientMessage& request)
{
    require(request, {"serial", "filter"});
    if (!within_caps(request, ServerMessage::NOTIFICATION_UUIDS_LOADED))
        return;
    store_.load_notification_uuids(
        request.filter(),
        answer<qe_server_messages_store_t::strings_t>(
            ServerMessage::NOTIFICATION_UUIDS_LOADED, request.serial(),
            [](ServerMessage& m, qe_server_messages_store_t::strings_t& r) { m.mutable_uuids()->Swap(&r); }));
}

void qe_client_tie_t::remove_notifications(const ClientMessage& request)
{
    if (request.uuids().empty() || !allowed(request, ServerMessage::NOTIFICATIONS_REMOVED))
        return;
    store_.remove(request.uuids());
}

void qe_client_tie_t::mark_as_read_notifications(const ClientMessage& request)
{
    if (request.uuids().empty() || !allowed(request, ServerMessage::NOTIFICATIONS_MARKED_AS_READ))
        return;
    store_.mark_as_read(request.uuids());
}

void qe_client_tie_t::remove_notifications_all(const ClientMessage& request)
{
    if (allowed(request, ServerMessage::NOTIFICATIONS_REMOVED_ALL))
        store_.remove_all();
}

void qe_client_tie_t::mark_as_read_notifications_all(const ClientMessage& request)
{
    if (allowed(request, ServerMessage::NOTIFICATIONS_MARKED_AS_READ_ALL))
        store_.mark_as_read_all();
}

void qe_client_tie_t::get_servers(const ClientMessage& request)
{
    require(request, {"serial"});
    store_.load_servers(answer<qe_server_messages_store_t::strings_t>(
        ServerMessage::GET_SERVERS_RESPONSE, request.serial(),
        [](ServerMessage& m, qe_server_messages_store_t::strings_t& r) { m.mutable_servers()->Swap(&r); }));
}

void qe_client_tie_t::get_stations(const ClientMessage& request)
{
    require(request, {"serial"});
    store_.load_stations(answer<qe_server_messages_store_t::strings_t>(
        ServerMessage::GET_STATIONS_RESPONSE, request.serial(),
        [](ServerMessage& m, qe_server_messages_store_t::strings_t& r) { m.mutable_stations()->Swap(&r); }));
}

void qe_client_tie_t::get_unread_uuids(const ClientMessage& request)
{
    require(request, {"serial"});
    store_.load_unread_uuids(answer<qe_server_messages_store_t::strings_t>(
        ServerMessage::GET_UNREAD_UUIDS_RESPONSE, request.serial(),
        [](ServerMessage& m, qe_server_messages_store_t::strings_t& r) { m.mutable_uuids()->Swap(&r); }));
}

void qe_client_tie_t::subscribe_to_admin_messages()
{
    if (!admin_messages_changed_.connected())
        admin_messages_changed_ = store_.admin_messages_changed.connect([weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->send_admin_messages();
        });
    send_admin_messages();
}

void qe_client_tie_t::subscribe_notifications()
{
    const auto connect = [](boost::signals2::connection& c, auto& signal, auto slot) {
        if (!c.connected())
            c = signal.connect(slot);
    };
    connect(show_notifications_changed_, store_.show_notifications_changed,
            [this](bool open) { send_show_notifications_info(open); });
    connect(notifications_added_, store_.notifications_added, [this](const auto& n) { send_notifications_added(n); });
    connect(notifications_removed_, store_.notifications_removed,
            [this](const auto& u) { send_notifications_removed(u); });
    connect(notifications_marked_as_read_, store_.notifications_marked_as_read,
            [this](const auto& u) { send_notifications_marked_as_read(u); });
    connect(notifications_removed_all_, store_.notifications_removed_all, [this] { send_notifications_removed_all(); });
    connect(notifications_marked_as_read_all_, store_.notifications_marked_as_read_all,
            [this] { send_notifications_marked_as_read_all(); });
    connect(database_error_, store_.database_error,
            [this](const std::exception_ptr& e) { send_notifications_alarm(e); });
}

void qe_client_tie_t::unsubscribe_notifications()
{
    for (auto* c :
         {&show_notifications_changed_, &notifications_added_, &notifications_removed_, &notifications_marked_as_read_,
          &notifications_removed_all_, &notifications_marked_as_read_all_, &database_error_})
        c->disconnect();
}

void qe_client_tie_t::send(const ServerMessage& message)
{
    const std::string& tag = ServerMessage::ServerMessageTag_Name(message.tag());
    try {
        async_send_message(message);
    } catch (const std::exception& e) {
        warn("Cannot send " + tag + ": " + current_exception_text(e));
        close();
        return;
    }
    log(cf_log_t::Debug, "<-- " + tag);
}

void qe_client_tie_t::send_show_notifications_info(bool open)
{
    ServerMessage m;
    m.set_tag(ServerMessage::SHOW_NOTIFICATIONS_INFO);
    m.set_show_notification(open);
    send(m);
}

void qe_client_tie_t::send_notifications_alarm(const std::exception_ptr& error)
{
    unsubscribe_notifications();
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_ALARM);
    exception_ptr_to_error(m.mutable_error(), error);
    send(m);
}

void qe_client_tie_t::send_notifications_added(const qe_server_messages_store_t::notifications_t& notifications)
{
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_ADDED);
    *m.mutable_notifications() = notifications;
    send(m);
}

void qe_client_tie_t::send_notifications_removed(const qe_server_messages_store_t::strings_t& uuids)
{
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_REMOVED);
    *m.mutable_uuids() = uuids;
    send(m);
}

void qe_client_tie_t::send_notifications_marked_as_read(const qe_server_messages_store_t::strings_t& uuids)
{
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_MARKED_AS_READ);
    *m.mutable_uuids() = uuids;
    send(m);
}

void qe_client_tie_t::send_notifications_removed_all()
{
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_REMOVED_ALL);
    send(m);
}

void qe_client_tie_t::send_notifications_marked_as_read_all()
{
    ServerMessage m;
    m.set_tag(ServerMessage::NOTIFICATIONS_MARKED_AS_READ_ALL);
    send(m);
}

void qe_client_tie_t::send_admin_messages()
{
    ServerMessage m;
    m.set_tag(ServerMessage::ADMIN_MESSAGES);
    for (const auto& message : store_.admin_messages())
        *m.add_admin_messages() = message;
    send(m);
}
