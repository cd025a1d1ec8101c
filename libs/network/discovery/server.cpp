#include "network/discovery/server.hpp"

#include <algorithm>
#include <atomic>

#include "network/errors.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/start/statics.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/unicode/charset.hpp"
#include "runtime/unicode/collation.hpp"

namespace network::discovery {

namespace detail {

bool rate_limiter::allow(const boost::asio::ip::address& source)
{
    const int64_t now = runtime::uptime_ns() / 1000000000;
    auto found = slots_.find(source);
    if (found == slots_.end()) {
        if (slots_.size() >= sources_) {
            for (auto it = slots_.begin(); it != slots_.end();)
                it = it->second.window < now ? slots_.erase(it) : std::next(it);
            if (slots_.size() >= sources_)
                return false;
        }
        found = slots_.emplace(source, slot{}).first;
    }
    slot& s = found->second;
    if (s.window != now) {
        s.window = now;
        s.used = 0;
    }
    if (s.used >= limit_)
        return false;
    ++s.used;
    return true;
}

bool request_shape(const char* data, size_t size)
{
    if (size > max_request)
        return false;
    // Another responder's answer (0x00 0x00 or 0x00 0x01) is never a request.
    return !(size >= 2 && data[0] == 0 && (data[1] == 0 || data[1] == 1));
}

bool same_name(const char* data, size_t size, const std::u16string& name)
{
    std::u16string text;
    unicode::local::from_utf8(text, data, size);
    // The root collation: the POSIX locale's tailoring tells cases apart.
    return unicode::local::icompare(text, name, "root") == 0;
}

}  // namespace detail

namespace impl {

namespace {
using exceptions_namespace::BUG_exception;
using namespace runtime::logging;

std::string quoted(const ip::sh_buffer& b)
{
    std::string out;
    runtime::quote(b->data(), b->size(), out);
    return out;
}

void log_request(const std::string& name, const udp::endpoint& sender, const ip::sh_buffer& request,
                 const char* verdict)
{
    if (auto h = is_logged(SS_DISCOSERV, LL_DEBUG))
        message(h, "%s: request from %s for <%s>, %s it", name.c_str(), utils::endpoint_to_string(sender).c_str(),
                quoted(request).c_str(), verdict);
}

udp::endpoint unspecified() { return udp::endpoint(boost::asio::ip::address_v4::any(), 0); }
}  // namespace

// The socket, the filters every request passes and the counters.
template <class T>
class base : public server, public std::enable_shared_from_this<server> {
public:
    explicit base(const ip::acl_t& acl) : acl_(acl), limiter_(answers_per_second) {}
    ~base() override
    {
        socket_.reset();
        if (auto h = is_logged(SS_DISCOSERV, LL_DEBUG)) {
            const auto d = dropped();
            message(h, "%s: dead", name_.c_str());
            if (d.refused || d.limited || d.malformed)
                message(h, "%s: requests dropped: %llu disabled by ACL, %llu over the rate, %llu malformed",
                        name_.c_str(), static_cast<unsigned long long>(d.refused),
                        static_cast<unsigned long long>(d.limited), static_cast<unsigned long long>(d.malformed));
        }
    }

    drop_counts dropped() const override
    {
        return {refused_.load(), limited_.load(), malformed_.load()};
    }

    void start(const boost::asio::executor& executor, const dgram_settings<udp::endpoint>& settings)
    {
        std::weak_ptr<server> weak = this->shared_from_this();
        sent_cb_ = [weak](const ip::sh_buffer& b, const udp::endpoint&, const udp::sh_socket&) {
            if (auto self = weak.lock())
                static_cast<T*>(self.get())->answered(b->size());
        };
        request_cb_ = [weak](const ip::sh_buffer& b, const udp::endpoint& sender, const udp::sh_socket& s) {
            if (auto self = weak.lock())
                static_cast<T*>(self.get())->on_request(b, sender, s);
        };
        socket_ = open_socket(executor, settings);
        name_ = socket_->name();
        if (auto h = is_logged(SS_DISCOSERV, LL_DEBUG))
            message(h, "%s: created", name_.c_str());
    }

    // The group's family decides an unspecified listen address's (the
    // specification reads it as 0.0.0.0). Every failure is a network_exception.
    udp::sh_socket open_socket(const boost::asio::executor& executor, const dgram_settings<udp::endpoint>& settings)
    {
        udp::endpoint listen = settings.listen;
        if (settings.group && settings.group->address().is_v6() && listen.address().is_v4() &&
            listen.address().is_unspecified())
            listen = udp::endpoint(boost::asio::ip::address_v6::any(), listen.port());
        const udp::endpoint remote = settings.group ? *settings.group : unspecified();
        try {
            return udp::make_server(executor, remote, listen, request_cb_, SS_DISCOSERV);
        } catch (const exceptions_namespace::network_exception::shell&) {
            throw;
        } catch (const std::exception& e) {
            exceptions_namespace::network_exception::raise(
                "unable to create discovery responder on %s-%s because of %s", utils::endpoint_to_string(remote).c_str(),
                utils::endpoint_to_string(listen).c_str(), exceptions::std_exception_text(e).c_str());
        }
    }

    // Shape, access list and rate; false drops the request.
    bool admit(const ip::sh_buffer& request, const udp::endpoint& sender)
    {
        if (!detail::request_shape(request->data(), request->size())) {
            ++malformed_;
            return false;
        }
        if (acl_.enabled) {
            const auto a = sender.address();
            bool allowed;
            if (a.is_v4()) {
                ip::ipv4_network_t host;
                host.address = a.to_v4().to_uint();
                allowed = acl_.allows(host);
            } else {
                ip::ipv6_network_t host;
                const auto bytes = a.to_v6().to_bytes();
                std::copy(bytes.begin(), bytes.end(), host.address);
                allowed = acl_.allows(host);
            }
            if (!allowed) {
                ++refused_;
                return false;
            }
        }
        if (!limiter_.allow(sender.address())) {
            ++limited_;
            return false;
        }
        return true;
    }

    void answer(const udp::sh_socket& s, ip::sh_vbuffer bytes, const udp::endpoint& sender)
    {
        s->send(std::make_shared<udp::socket::discovery>(std::move(bytes)), sender, sent_cb_);
    }

protected:
    std::string name_;
    udp::sh_socket socket_;
    udp::socket::sent_callback sent_cb_;
    udp::socket::receive_callback request_cb_;
    ip::acl_t acl_;
    detail::rate_limiter limiter_;
    std::atomic<uint64_t> refused_{0}, limited_{0}, malformed_{0};
};

class client final : public base<client> {
public:
    client(const ip::acl_t& acl, answer_callback callback) : base(acl), callback_(std::move(callback)) {}
    uint64_t received_bytes() const override { return 0; }
    uint64_t sent_bytes() const override { return 0; }
    void answered(size_t) {}

    void on_request(const ip::sh_buffer& request, const udp::endpoint& sender, const udp::sh_socket& s)
    {
        if (!admit(request, sender))
            return;
        ip::sh_vbuffer bytes = callback_();
        log_request(s->name(), sender, request, "answer");
        answer(s, std::move(bytes), sender);
    }

private:
    answer_callback callback_;
};

class server final : public base<server> {
public:
    server(const ip::acl_t& acl, const std::string& name)
        : base(acl), answer_(std::make_shared<ip::vbuffer>(name.begin(), name.end()))
    {
        unicode::local::from_utf8(name16_, name.data(), name.size());
    }
    uint64_t received_bytes() const override { return received_.load(); }
    uint64_t sent_bytes() const override { return sent_.load(); }
    void answered(size_t size) { sent_ += size; }

    void on_request(const ip::sh_buffer& request, const udp::endpoint& sender, const udp::sh_socket& s)
    {
        received_ += request->size();
        if (!admit(request, sender))
            return;
        if (request->size() && !name16_.empty() && !detail::same_name(request->data(), request->size(), name16_)) {
            log_request(s->name(), sender, request, "skip");
            return;
        }
        log_request(s->name(), sender, request, "answer");
        answer(s, ip::sh_vbuffer(answer_), sender);
    }

private:
    std::atomic<uint64_t> received_{0}, sent_{0};
    std::u16string name16_;
    ip::sh_vbuffer answer_;
};

class fake final : public network::discovery::server {
public:
    uint64_t received_bytes() const override { return 0; }
    uint64_t sent_bytes() const override { return 0; }
    drop_counts dropped() const override { return {}; }
};

namespace {
template <class Make>
std::shared_ptr<network::discovery::server> make(const boost::asio::executor& executor, const dgram_spec& spec,
                                                 Make make_one)
{
    if (const auto* local = std::get_if<1>(&spec)) {
        if (auto h = is_logged(SS_DISCOSERV, LL_WARNING)) {
            std::string text;
            utils::make_local_endpoint_text(text, local->listen, "udx", 3, true);
            message(h, "%s: discovery on unix domain sockets is a nonsense", text.c_str());
        }
        return std::make_shared<fake>();
    }
    const auto& settings = std::get<0>(spec);
    auto responder = make_one(settings.acl);
    responder->start(executor, settings);
    return responder;
}
}  // namespace

}  // namespace impl

std::shared_ptr<server> make_client(boost::asio::executor executor, const dgram_spec& spec,
                                    const answer_callback& callback)
{
    if (!callback)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!!_cback");
    return impl::make(executor, spec,
                      [&](const ip::acl_t& acl) { return std::make_shared<impl::client>(acl, callback); });
}

std::shared_ptr<server> make_server(boost::asio::executor executor, const dgram_spec& spec, const std::string& name)
{
    if (name.empty())
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!_name.empty()");
    return impl::make(executor, spec, [&](const ip::acl_t& acl) { return std::make_shared<impl::server>(acl, name); });
}

void server_statistics(const std::function<void(const char*, uint64_t)>& callback)
{
    callback("discovery server: input", sizeof(udp::socket::input));
}

}  // namespace network::discovery
