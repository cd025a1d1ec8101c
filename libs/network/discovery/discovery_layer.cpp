#include "network/discovery/discovery_layer.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "network/detail/handler_guard.hpp"
#include "network/spec/server_spec.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/string_utils.hpp"

namespace logging = runtime::logging;

namespace network {

namespace {

using exceptions_namespace::no_usable_endpoints;
using udp_endpoint = boost::asio::ip::udp::endpoint;
using udx_endpoint = boost::asio::local::datagram_protocol::endpoint;

#define DISCOVERY_LOG(level, ...) logging::log_at(logging::SS_DISCOVERY, level, __VA_ARGS__)

// "<prefix> because of <text>" at `level`, with the exception's chain or the
// call stack; the text is "general error" for anything but a std::exception.
void log_caught(unsigned level, const std::string& prefix, const std::exception* e)
{
    if (auto h = logging::is_logged(logging::SS_DISCOVERY, level)) {
        const std::string text = prefix + " because of " + (e ? e->what() : "general error");
        exceptions::pretty_print_exception(nullptr, 0, 0, h, text.c_str(), nullptr, e);
    }
}

std::string tcp_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    std::string out;
    utils::make_endpoint_text(out, endpoint.address(), endpoint.port(), "tcp", true, false, true);
    return out;
}

std::string datagram_text(const udp_endpoint& endpoint)
{
    std::string out;
    utils::make_udp_endpoint_text(out, endpoint, true, false, true);
    return out;
}

std::string datagram_text(const udx_endpoint& endpoint)
{
    std::string out;
    utils::make_local_endpoint_text(out, endpoint, "udx", 3, true);
    return out;
}

// The items of a setting: split at every space; two spaces in a row give an
// empty item, a final space none.
std::vector<std::string> split_items(const std::string& setting)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start < setting.size()) {
        const size_t blank = setting.find(' ', start);
        if (blank == std::string::npos) {
            items.push_back(setting.substr(start));
            break;
        }
        items.push_back(setting.substr(start, blank - start));
        start = blank + 1;
    }
    return items;
}

}  // namespace

// ---- creation ----

discovery::explorer_settings discovery_layer::explorer_settings_of(const layer_settings_t& settings)
{
    const auto& s = settings.explorer;
    return {s.timeout.value, s.retries, s.name, s.ttl, s.first};
}

discovery_layer::discovery_layer(boost::asio::executor&& executor, const layer_settings_t& settings)
    : executor_(std::move(executor)),
      settings_(explorer_settings_of(settings)),
      transport_(transport_layer::create(boost::asio::executor(executor_), settings))
{
}

discovery_layer::~discovery_layer() = default;

std::shared_ptr<discovery_layer> discovery_layer::create(boost::asio::executor&& executor,
                                                         const layer_settings_t& settings)
{
    std::shared_ptr<discovery_layer> layer(new discovery_layer(std::move(executor), settings));
    layer->transport_->set_events(layer);
    return layer;
}

void discovery_layer::set_events(const std::shared_ptr<discovery_layer_events>& events) { events_ = events; }

void discovery_layer::set_settings(const discovery::explorer_settings& settings)
{
    guard_t guard(lock_);
    settings_ = settings;
}

// ---- the attempt's state (under the lock) ----

void discovery_layer::append_error(const runtime::lstr_t& message)
{
    if (!errors_.empty())
        errors_ += "; ";
    if (current_ != endpoints_.end()) {
        const std::string endpoint = utils::endpoint_text(*current_);
        if (!endpoint.empty())
            errors_ += endpoint + ": ";
    }
    if (message.empty())
        errors_ += "no error message supplied";
    else
        errors_.append(message.ptr, message.len);
}

void discovery_layer::clear_endpoints()
{
    endpoints_.clear();
    current_ = endpoints_.end();
    search_.reset();
}

std::string discovery_layer::end_attempt()
{
    clear_endpoints();
    connecting_ = false;
    stopping_ = false;
    std::string text = errors_;
    runtime::free_string(errors_);
    return text;
}

void discovery_layer::post_failure(std::string text)
{
    transport_->strand()->post([events = events_, text = std::move(text)] {
        detail::run_guarded("Discovery failure report has failed because of %s", [&] {
            if (auto up = events.lock())
                up->on_connected(false, text);
        });
    });
}

// ---- connecting ----

void discovery_layer::connect(const runtime::lstr_t& setting)
{
    // The attempt in progress is abandoned first, so that the outcome the
    // transport raises for it below goes nowhere.
    {
        guard_t guard(lock_);
        end_attempt();
    }
    transport_->disconnect(std::string());
    transport_->unbind();

    guard_t guard(lock_);
    std::string text = setting.to_string();
    runtime::trim(text);
    if (text.empty())
        text = "udp/ udp/[]";
    clear_endpoints();
    DISCOVERY_LOG(logging::LL_TRACE, "Parse endpoints <%.*s>", static_cast<int>(text.size()), text.c_str());
    specifications_ = split_items(text);
    next_specification_ = 0;
    try {
        next_specification(false);
    } catch (const no_usable_endpoints::shell& e) {
        DISCOVERY_LOG(logging::LL_DEBUG, "Unable to connect because of %s", e.what());
        post_failure(end_attempt());
    } catch (...) {
        clear_endpoints();
        throw;
    }
}

void discovery_layer::next_specification(bool wrap)
{
    for (;;) {
        clear_endpoints();
        if (next_specification_ >= specifications_.size()) {
            if (!wrap)
                no_usable_endpoints::raise("there are no endpoints more");
            wrap = false;
            next_specification_ = 0;
            continue;
        }
        const std::string& item = specifications_[next_specification_];
        DISCOVERY_LOG(logging::LL_TRACE, "Parse endpoint <%s>", item.c_str());
        discovery::explorer_settings search_settings = settings_;
        std::string spec = item;
        const size_t at = item.find('@');
        if (at != std::string::npos) {
            search_settings.name = item.substr(0, at);
            spec = item.substr(at + 1);
        } else {
            search_settings.name.clear();
        }
        ++next_specification_;

        std::vector<any_endpoint> parsed;
        try {
            parsed = parse_stream_spec(spec);
        } catch (const std::exception& e) {
            exceptions::log_exception(0, logging::SS_DISCOVERY, "Ignore invalid spec <%s> because of %s", spec.c_str(),
                                      &e);
            append_error(e.what());
            continue;
        } catch (...) {
            exceptions::log_exception(0, logging::SS_DISCOVERY, "Ignore invalid spec <%s> because of %s", spec.c_str(),
                                      nullptr);
            append_error("general error");
            continue;
        }
        if (handle_endpoints(parsed, spec, search_settings))
            return;  // goes on in on_explore
        if (endpoints_.empty())
            no_usable_endpoints::raise("there are no usable endpoints after parsing");
        current_ = endpoints_.begin();
        connect_current(false);
        return;
    }
}

bool discovery_layer::handle_endpoints(const std::vector<any_endpoint>& endpoints, const std::string& spec,
                                       const discovery::explorer_settings& search_settings)
{
    for (const any_endpoint& endpoint : endpoints) {
        try {
            std::visit(
                [&](const auto& target) {
                    using T = std::decay_t<decltype(target)>;
                    if constexpr (std::is_same_v<T, boost::asio::ip::tcp::endpoint>) {
                        endpoints_.emplace_back(target);
                        DISCOVERY_LOG(logging::LL_DEBUG3, "Got stream endpoint <%s>", tcp_text(target).c_str());
                    } else if constexpr (std::is_same_v<T, boost::asio::local::stream_protocol::endpoint>) {
                        endpoints_.emplace_back(target);
                        DISCOVERY_LOG(logging::LL_DEBUG3, "Got stream endpoint <unx://%s>", target.path().c_str());
                    } else {
                        if (search_settings.name.empty())
                            DISCOVERY_LOG(logging::LL_DEBUG3, "Got datagram endpoint <%s>, run server exploration",
                                          datagram_text(target).c_str());
                        else
                            DISCOVERY_LOG(logging::LL_DEBUG3, "Got datagram endpoint <%s@%s>, run server exploration",
                                          search_settings.name.c_str(), datagram_text(target).c_str());
                        start_search(target, search_settings);
                    }
                },
                endpoint);
        } catch (const std::exception& e) {
            log_caught(logging::LL_TRACE, "Ignore invalid endpoint in spec <" + spec + ">", &e);
            append_error(e.what());
        } catch (...) {
            log_caught(logging::LL_TRACE, "Ignore invalid endpoint in spec <" + spec + ">", nullptr);
            append_error("general error");
        }
    }
    return search_ != nullptr;
}

void discovery_layer::start_search(const discovery::datagram_target& target,
                                   const discovery::explorer_settings& search_settings)
{
    const std::weak_ptr<discovery_layer> weak = weak_from_this();
    auto callback = [weak](const std::optional<discovery::explorer::record>& record,
                           const boost::system::error_code& error,
                           const std::shared_ptr<discovery::explorer>& search) {
        if (auto self = weak.lock())
            self->on_explore(record, error, search);
    };
    // A search stored for an earlier endpoint of the item ends here.
    search_ = discovery::make_explorer(transport_->strand(), target, search_settings, callback);
    if (std::holds_alternative<udx_endpoint>(target)) {
        // Unix-domain searches never report: this one ends as a search that
        // found nothing.
        const std::weak_ptr<discovery::explorer> search = search_;
        transport_->strand()->post([weak, search] {
            detail::run_guarded("Discovery search handler has failed because of %s", [&] {
                auto self = weak.lock();
                auto held = search.lock();
                if (self && held)
                    self->on_explore(std::nullopt, {}, held);
            });
        });
    }
}

void discovery_layer::connect_current(bool wrap)
{
    for (;;) {
        if (current_ == endpoints_.end()) {
            next_specification(wrap);
            return;
        }
        try {
            transport_->connect(*current_);
            connecting_ = true;
            return;
        } catch (const std::exception& e) {
            log_caught(logging::LL_ERROR, "Ignore invalid stream endpoint", &e);
            append_error(e.what());
        } catch (...) {
            log_caught(logging::LL_ERROR, "Ignore invalid stream endpoint", nullptr);
            append_error("general error");
        }
        ++current_;
    }
}

// ---- outcomes ----

void discovery_layer::on_connected(bool ok, const std::string& reason)
{
    std::string failure;
    {
        guard_t guard(lock_);
        if (!connecting_) {
            DISCOVERY_LOG(logging::LL_DEBUG3, "Ignore outcome of an abandoned connection attempt");
            return;
        }
        connecting_ = false;
        if (ok) {
            stopping_ = false;
            runtime::free_string(errors_);
        } else {
            append_error(reason);
            if (stopping_) {
                failure = end_attempt();
            } else {
                if (current_ != endpoints_.end())
                    ++current_;
                try {
                    connect_current(false);
                    return;
                } catch (const no_usable_endpoints::shell&) {
                } catch (const std::exception& e) {
                    log_caught(logging::LL_ERROR, "Unable to connect", &e);
                } catch (...) {
                    log_caught(logging::LL_ERROR, "Unable to connect", nullptr);
                }
                failure = end_attempt();
            }
        }
    }
    if (auto up = events())
        up->on_connected(ok, ok ? std::string() : failure);
}

void discovery_layer::on_explore(const std::optional<discovery::explorer::record>& record,
                                 const boost::system::error_code&, const std::shared_ptr<discovery::explorer>& search)
{
    {
        guard_t guard(lock_);
        if (!search || search != search_)
            return;
        if (record) {
            std::visit(
                [&](const auto& found) {
                    using T = std::decay_t<decltype(found)>;
                    if constexpr (std::is_same_v<T, boost::asio::ip::tcp::endpoint> ||
                                  std::is_same_v<T, boost::asio::local::stream_protocol::endpoint>)
                        endpoints_.emplace_back(found);
                },
                record->endpoint);
            return;
        }
        search_.reset();
        try {
            if (!endpoints_.empty()) {
                current_ = endpoints_.begin();
                connect_current(false);
            } else {
                next_specification(false);
            }
            return;
        } catch (const no_usable_endpoints::shell& e) {
            DISCOVERY_LOG(logging::LL_DEBUG, "Unable to connect because of %s", e.what());
        } catch (const std::exception& e) {
            log_caught(logging::LL_ERROR, "Unable to connect", &e);
        } catch (...) {
            log_caught(logging::LL_ERROR, "Unable to connect", nullptr);
        }
        post_failure(end_attempt());
    }
}

void discovery_layer::retry(bool advance, bool wrap)
{
    guard_t guard(lock_);
    if (connecting_ || search_)
        return;
    transport_->disconnect(std::string());
    transport_->unbind();
    runtime::free_string(errors_);
    if (advance && current_ != endpoints_.end())
        ++current_;
    try {
        connect_current(wrap);
    } catch (const no_usable_endpoints::shell& e) {
        DISCOVERY_LOG(logging::LL_DEBUG, "Unable to connect because of %s", e.what());
        const std::string failure = end_attempt();
        // Raised under the lock: the layer above must not call back into
        // this layer from inside it (the transformation layer posts it).
        if (auto up = events())
            up->on_connected(false, failure);
    }
}

// ---- adopted sockets and disconnecting ----

void discovery_layer::attach(const stream_socket_ptrs_variant& native)
{
    {
        guard_t guard(lock_);
        end_attempt();
    }
    transport_->attach(native);
}

void discovery_layer::disconnect()
{
    // An attempt in progress ends with its failure report: a search at once,
    // a connection with the outcome the transport raises from disconnect.
    bool searching = false;
    std::string failure;
    {
        guard_t guard(lock_);
        if (search_) {
            searching = true;
            failure = end_attempt();
        } else if (connecting_) {
            stopping_ = true;
        }
    }
    transport_->disconnect(std::string());
    if (searching)
        post_failure(std::move(failure));
}

// ---- events passed up ----

void discovery_layer::on_disconnected(const std::string& reason)
{
    if (auto up = events())
        up->on_disconnected(reason);
}

void discovery_layer::on_recv(request_queue&& data)
{
    if (auto up = events())
        up->on_recv(std::move(data));
}

void discovery_layer::on_acknowledge()
{
    if (auto up = events())
        up->on_acknowledge();
}

// ---- passed to the transport layer ----

void discovery_layer::async_send(request_queue&& data, std::function<void()> completion)
{
    transport_->async_send(std::move(data), std::move(completion));
}

void discovery_layer::async_send_and_handshake(request_queue&& data, std::function<void()> completion)
{
    transport_->async_send_and_handshake(std::move(data), std::move(completion));
}

void discovery_layer::set_context(const std::shared_ptr<tls::context>& context) { transport_->set_context(context); }

void discovery_layer::set_transport_settings(const layer_settings_t& settings)
{
    set_settings(explorer_settings_of(settings));
    transport_->set_transport_settings(settings);
}

void discovery_layer::set_socket_callback(std::function<void()> callback)
{
    transport_->set_socket_callback(std::move(callback));
}

std::string discovery_layer::name() const { return transport_->name(); }

std::string discovery_layer::remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const
{
    return transport_->remote_endpoint_text(with_scheme, numeric, with_port);
}

std::string discovery_layer::interface_name(int form) const { return transport_->interface_name(form); }
std::string discovery_layer::connection_address_text(const std::list<utils::interface_t>& interfaces) const
{
    return transport_->connection_address_text(interfaces);
}
sh_strand discovery_layer::strand() const { return transport_->strand(); }

void discovery_layer::post_set_idle_timeout(const runtime::timestamp_t& interval)
{
    transport_->post_set_idle_timeout(interval);
}

void discovery_layer::post_restart_idle_timer() { transport_->post_restart_idle_timer(); }
void discovery_layer::statistics(transport_stats_t& out) const { transport_->statistics(out); }
runtime::timestamp_t discovery_layer::connect_time() const { return transport_->connect_time(); }

}  // namespace network
