#include "proto/text/text_protocol_layer.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "network/queue/requests.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "proto/text/secrets.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/log/logging.hpp"

namespace network::proto {

namespace {

namespace logging = runtime::logging;
using runtime::lstr_t;

// The first line of a queue (up to its first CR) and the tag that says how it
// ends: "snd" with CR LF, "snd/NOLF" with a CR not followed by LF in the same
// request, "snd/NOCRLF" without CR.
const char* first_line(const network::request_queue& q, std::string& line)
{
    for (const network::queue::request* r = q.head(); r; r = r->next) {
        const char* p = r->data();
        const size_t n = r->size();
        const void* cr = n ? std::memchr(p, '\r', n) : nullptr;
        if (!cr) {
            line.append(p, n);
            continue;
        }
        const size_t at = static_cast<const char*>(cr) - p;
        line.append(p, at);
        return at + 1 < n && p[at + 1] == '\n' ? "snd" : "snd/NOLF";
    }
    return "snd/NOCRLF";
}

// The line with the parameters of credential commands masked.
std::string masked(const std::string& line, bool numbered)
{
    lstr_t rest(line);
    lstr_t number;
    if (numbered)
        number = rest.cut(' ', false);
    const lstr_t name = rest.cut(' ', false);
    if (!has_secret_parameters(name))
        return line;
    return (numbered ? number.to_string() + " " : std::string()) + name.to_string() + " ***";
}

}  // namespace

std::shared_ptr<text_protocol_layer> text_protocol_layer::create(std::shared_ptr<network::transformation_iface> lower,
                                                                 const settings_t& settings)
{
    std::shared_ptr<text_protocol_layer> layer(new text_protocol_layer(std::move(lower), settings));
    layer->lower_->set_events(layer);
    return layer;
}

text_protocol_layer::text_protocol_layer(std::shared_ptr<network::transformation_iface> lower,
                                         const settings_t& settings)
    : settings_(settings), lower_(std::move(lower)), receive_parser_(&owner_, settings.sequence_numbers, "rcv")
{
    owner_.name = lower_->name();
}

text_protocol_layer::~text_protocol_layer() = default;

void text_protocol_layer::subscribe(std::weak_ptr<events_t> subscriber) { subscribers_.push_back(std::move(subscriber)); }

void text_protocol_layer::clear_subscribers() { subscribers_.clear(); }

void text_protocol_layer::set_receiver(std::weak_ptr<text_proto_cmd_parser_events_t> receiver)
{
    owner_.receiver = std::move(receiver);
}

template <class F>
void text_protocol_layer::notify(F&& call)
{
    // A copy: subscribers may come and go during the calls.
    const std::vector<std::weak_ptr<events_t>> subscribers = subscribers_;
    for (const auto& weak : subscribers)
        if (const auto subscriber = weak.lock())
            call(*subscriber);
}

uint32_t text_protocol_layer::number_and_log(network::request_queue& command)
{
    if (raw_)
        return 0;
    uint32_t seq = 0;
    const bool numbered = settings_.sequence_numbers;
    if (numbered) {
        seq = outgoing_.fetch_add(1);
        command.splice_front(network::impl::make_request_from_string(std::to_string(seq) + " "));
    }
    if (auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_TRACE3)) {
        std::string line;
        const char* tag = first_line(command, line);
        logging::message(h, "%s: %s <%s>", owner_.name.c_str(), tag, masked(line, numbered).c_str());
    }
    return seq;
}

uint32_t text_protocol_layer::async_send(network::request_queue&& command)
{
    uint32_t seq = 0;
    {
        runtime::syncers::spinlock::guard_t guard(send_lock_);
        seq = number_and_log(command);
        lower_->async_send(std::move(command));
    }
    ++commands_sent;
    return seq;
}

uint32_t text_protocol_layer::send(network::request_queue& command)
{
    runtime::syncers::spinlock::guard_t guard(send_lock_);
    uint32_t seq = 0;
    if (!command.empty())
        seq = number_and_log(command);
    lower_->async_send_and_handshake(std::move(command));
    return seq;
}

uint32_t text_protocol_layer::send(network::request_queue&& command, std::function<void(bool)> completion)
{
    if (completion) {
        network::request_queue done = network::impl::make_request_from_const_data("", 0, std::move(completion));
        command.append(std::move(done));
    }
    if (raw_) {
        lower_->async_send(std::move(command));
        return 0;
    }
    return async_send(std::move(command));
}

void text_protocol_layer::send_and_switch_to_raw(network::request_queue&& command)
{
    async_send(std::move(command));
    switch_to_raw();
}

void text_protocol_layer::switch_to_raw()
{
    raw_ = true;
    if (auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_TRACE3))
        logging::message(h, "%s: protocol parser disabled, switch to raw mode", owner_.name.c_str());
}

cmd_parser& text_protocol_layer::current_parser()
{
    runtime::syncers::spinlock::guard_t guard(parser_lock_);
    return inject_parser_ ? *inject_parser_ : receive_parser_;
}

void text_protocol_layer::inject_cmd(const std::string& text)
{
    {
        runtime::syncers::spinlock::guard_t guard(parser_lock_);
        if (inject_parser_)
            exceptions_namespace::text_protocol_error::raise("command injection from inside an injected command "
                                                             "refused");
        inject_owner_.name = owner_.name;
        inject_owner_.incoming = owner_.incoming;
        inject_owner_.receiver = owner_.receiver;
        inject_parser_ = std::make_unique<cmd_parser>(&inject_owner_, false, "inj");
    }
    struct remove_t {
        text_protocol_layer* layer;
        ~remove_t()
        {
            runtime::syncers::spinlock::guard_t guard(layer->parser_lock_);
            layer->inject_parser_.reset();
        }
    } remove{this};
    inject_parser_->feed(text.data(), text.size());
    inject_parser_->feed("\r\n", 2);
}

void text_protocol_layer::attach_body_file(const char* path, bool append)
{
    current_parser().attach_body_file(path, append);
}

void text_protocol_layer::set_body_writer(std::shared_ptr<body_writer_iface> writer)
{
    current_parser().set_body_writer(std::move(writer));
}

void text_protocol_layer::on_connected(bool ok, const std::string& reason)
{
    owner_.name = lower_->name();
    receive_parser_.reset();
    notify([&](events_t& s) { s.on_connected(ok, reason); });
}

void text_protocol_layer::on_disconnected(const std::string& reason)
{
    outgoing_ = 0;
    owner_.incoming = 0;
    receive_parser_.reset();
    stopped_ = false;
    notify([&](events_t& s) { s.on_disconnected(reason); });
}

void text_protocol_layer::on_error(const char* reason)
{
    stopped_ = true;
    notify([&](events_t& s) { s.on_violation(reason); });
}

void text_protocol_layer::on_acknowledge()
{
    notify([](events_t& s) { s.on_acknowledge(); });
}

void text_protocol_layer::on_recv_stat(uint32_t wire_bytes, uint32_t data_bytes)
{
    notify([&](events_t& s) { s.on_recv_stat(wire_bytes, data_bytes); });
}

void text_protocol_layer::on_send_stat(uint32_t data_bytes, uint32_t wire_bytes)
{
    notify([&](events_t& s) { s.on_send_stat(data_bytes, wire_bytes); });
}

namespace {
// Drops the first `used` bytes of `data`, keeping the rest.
void keep_unparsed(network::request_queue& data, size_t used)
{
    while (!data.empty() && data.head()->size() <= used) {
        used -= data.head()->size();
        data.pop_front();
    }
    if (used == 0 || data.empty())
        return;
    network::request_queue first = data.pop_front();
    std::string rest(first.head()->data() + used, first.head()->size() - used);
    data.splice_front(network::impl::make_request_from_string(std::move(rest)));
}
}  // namespace

void text_protocol_layer::on_recv(network::request_queue& data)
{
    if (stopped_) {
        data.clear();
        return;
    }
    if (raw_) {
        notify([&](events_t& s) { s.on_raw_data(data); });
        return;
    }
    // Keep the layer alive while handlers above run inside this call.
    const auto self = shared_from_this();
    std::string failure;
    owner_.hold = false;
    try {
        size_t used = 0;
        for (const network::queue::request* r = data.head(); r && !stopped_ && !owner_.hold; r = r->next)
            used += receive_parser_.feed(r->data(), r->size());
        if (std::exchange(owner_.hold, false) && !stopped_) {
            keep_unparsed(data, used);
            return;
        }
        data.clear();
        return;
    } catch (const exceptions_namespace::internal_parser_violation::shell& e) {
        data.clear();
        on_error(wire_text(lstr_t(e.what()), SIZE_MAX).c_str());
        throw;
    } catch (const std::exception& e) {
        // Handlers' errors may quote what the peer sent.
        failure = wire_text(lstr_t(e.what()), SIZE_MAX);
    } catch (...) {
        failure = "general error";
    }
    data.clear();
    if (auto h = logging::is_logged(logging::SS_P2TEXTPROTO, logging::LL_ERROR))
        logging::message(h, "Unable to process data block because of %s", failure.c_str());
    on_error(failure.c_str());
}

}  // namespace network::proto
