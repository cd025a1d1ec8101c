#include "network/udp/socket.hpp"

#include <atomic>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstdarg>
#include <list>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <vector>

#include "network/errors.hpp"
#include "network/ip/interfaces.hpp"
#include "network/ip/socket_address.hpp"
#include "network/ip/socket_options.hpp"
#include "network/ip/socket_utils.hpp"
#include "network/spec/endpoint_resolution.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/string_utils.hpp"

namespace network::udp {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::network_exception;
namespace asio_ip = boost::asio::ip;
using runtime::logging::is_logged;
using runtime::logging::message;
using namespace runtime::logging;

bool debug_on()
{
    static const bool on = runtime::switches::read_flag("ZRVCSD_NETWORK_UDP_DEBUG");
    return on;
}

std::string address_text(const asio_ip::address& a)
{
    std::string out;
    utils::address_text(out, a);
    return out;
}

asio_ip::address interface_address(const utils::interface_t& i) { return utils::compose_address(i.address.get()); }

}  // namespace

class impl final : public socket, public std::enable_shared_from_this<impl> {
public:
    using os_socket_t = boost::asio::basic_datagram_socket<asio_ip::udp, boost::asio::executor>;
    struct os_socket {
        explicit os_socket(const boost::asio::executor& e) : sock(e) {}
        os_socket_t sock;
        std::string local_text;
        const std::string& local()
        {
            if (local_text.empty())
                refresh();
            return local_text;
        }
        void refresh()
        {
            boost::system::error_code ec;
            const auto ep = sock.local_endpoint(ec);
            local_text = ec ? std::string("<unbound>") : utils::endpoint_to_string(ep);
        }
    };
    using sh_os = std::shared_ptr<os_socket>;
    struct membership {
        asio_ip::address group;
        asio_ip::address_v4 interface4;
        unsigned index = 0;
    };

    impl(const boost::asio::executor& executor, const receive_callback& callback, subsystem_t subsystem, bool server)
        : executor_(executor), callback_(callback), log_(subsystem), server_(server)
    {
    }
    ~impl() override { close(); }

    void open_client(const asio_ip::udp& protocol, bool broadcast, bool bind_at_creation)
    {
        broadcast_mode_ = broadcast;
        bind_at_creation_ = bind_at_creation;
        remote_ = endpoint(asio_ip::address_v4::any(), 0);
        local_ = protocol == asio_ip::udp::v6() ? endpoint(asio_ip::address_v6::any(), 0)
                                                : endpoint(asio_ip::address_v4::any(), 0);
        name_ = "udp://" + utils::endpoint_to_string(local_);
        debug("%p: Debug: create client %s<->%s ep_str='%s'", static_cast<void*>(this),
              address_text(local_.address()).c_str(), address_text(remote_.address()).c_str(), name_.c_str());
        primary_ = create(local_);
        name_ = "udp://" + primary_->local();
    }

    void open_server(const endpoint& remote, const endpoint& local, bool broadcast_binding)
    {
        remote_ = remote;
        local_ = local;
        broadcast_binding_ = broadcast_binding;
        group_ = !remote.address().is_unspecified();
        const bool local_unspecified = local.address().is_unspecified();
        const bool v4 = local.address().is_v4();
        name_ = group_ ? "mcast://" + address_text(remote.address()) : "udp://";
        if (!local_unspecified)
            name_ += (group_ ? "-" : "") + address_text(local.address());
        else if (!group_)
            name_ += address_text(local.address());
        name_ += ":" + std::to_string(remote.port() ? remote.port() : local.port());
        debug("%p: Debug: create server %s<->%s unspec=%u ipv4=%u ep_str='%s'", static_cast<void*>(this),
              address_text(local.address()).c_str(), address_text(remote.address()).c_str(),
              unsigned(local_unspecified), unsigned(v4), name_.c_str());

        primary_ = create(local);
        if (!local_unspecified) {
            if (group_)
                primary_ = create(remote);
            if (group_ || broadcast_binding_)
                walk_specified(v4);
        } else if (group_) {
            walk_unspecified(v4);
        }
        if (group_ && memberships_.empty())
            network_exception::raise(
                "unable to join socket %s to multicast group %s because of all attemps were unsuccessful or there "
                "are no active network interfaces",
                name_.c_str(), address_text(remote.address()).c_str());
    }

    void start_async_read()
    {
        debug("%p: Debug: start_async_read %s<->%s on %u sockets", static_cast<void*>(this), local_addr().c_str(),
              remote_addr().c_str(), unsigned(sockets_.size()));
        for (const auto& s : sockets_) {
            try {
                arm(s);
            } catch (const std::exception& e) {
                network_exception::raise("unable to start reading because of %s",
                                         exceptions::std_exception_text(e).c_str());
            }
        }
    }

    // socket
    void close() override
    {
        debug("%p: Debug: destroy %s<->%s", static_cast<void*>(this), local_addr().c_str(), remote_addr().c_str());
        if (group_ && primary_) {
            if (auto h = is_logged(log_, LL_TRACE3))
                message(h, "%s: leave multicast group %s", name_.c_str(), address_text(remote_.address()).c_str());
            for (const auto& m : memberships_) {
                boost::system::error_code ec;
                if (m.group.is_v4())
                    primary_->sock.set_option(asio_ip::multicast::leave_group(m.group.to_v4(), m.interface4), ec);
                else
                    primary_->sock.set_option(asio_ip::multicast::leave_group(m.group.to_v6(), m.index), ec);
                if (ec)
                    if (auto h = is_logged(log_, LL_WARNING))
                        message(h, "%s: unable to leave multicast group %s because of %s", name_.c_str(),
                                address_text(remote_.address()).c_str(), utils::error_text(ec).c_str());
            }
            memberships_.clear();
            primary_.reset();
        }
        for (auto& s : sockets_) {
            if (!s->sock.is_open())
                continue;
            boost::system::error_code ec;
            s->sock.close(ec);
            if (ec)
                if (auto h = is_logged(log_, LL_WARNING))
                    message(h, "%s: unable to close socket because of %s", name_.c_str(),
                            utils::error_text(ec).c_str());
        }
        sockets_.clear();
    }

    void set_ttl(unsigned ttl) override
    {
        for (auto& s : sockets_)
            utils::set_unicast_hops(s->sock, name_, static_cast<int>(ttl));
    }
    void set_multicast_ttl(unsigned ttl) override
    {
        if (ttl > 255)
            throw std::out_of_range("multicast hops value out of range");
        for (auto& s : sockets_)
            utils::set_multicast_hops(s->sock, name_, ttl);
    }

    void bind(const endpoint& local) override
    {
        debug("%p: Debug: bind to \"%s\"", static_cast<void*>(this), utils::endpoint_to_string(local).c_str());
        if (server_ || bind_at_creation_ || !primary_)
            network_exception::raise("unable to re-bind server socket %s", utils::endpoint_to_string(local).c_str());
        bind_socket(*primary_, local);
        name_ = "udp://" + primary_->local();
    }

    void connect(const endpoint& remote) override
    {
        debug("%p: Debug: connect to \"%s\"", static_cast<void*>(this), utils::endpoint_to_string(remote).c_str());
        if (server_ || !primary_)
            network_exception::raise("unable to connect server socket %s", utils::endpoint_to_string(remote).c_str());
        boost::system::error_code ec;
        if (!primary_->sock.is_open())
            primary_->sock.open(remote.protocol(), ec);
        if (!ec)
            primary_->sock.connect(remote, ec);
        if (ec)
            network_exception::raise("unable to connect socket to remove %s because of %s",
                                     utils::endpoint_to_string(remote).c_str(), utils::error_text(ec).c_str());
        primary_->refresh();
        remote_ = remote;
        if (!(remote.address().is_unspecified() && remote.port() == 0))
            if (auto h = is_logged(log_, LL_DEBUG3))
                message(h, "%s: socket connected to %s", name_.c_str(), primary_->local().c_str());
    }

    void send(const ip::sh_buffer& buffer) override { start_send(7, buffer, remote_, {}, {}); }
    void send(const ip::sh_buffer& buffer, const endpoint& destination) override
    {
        start_send(8, buffer, destination, {}, {});
    }
    void send(const ip::sh_buffer& buffer, const sent_callback& callback) override
    {
        start_send(9, buffer, remote_, callback, {});
    }
    void send(const ip::sh_buffer& buffer, const endpoint& destination, const sent_callback& callback) override
    {
        start_send(10, buffer, destination, callback, {});
    }
    void send(const ip::sh_buffer& buffer, const endpoint& destination, const any_callback& callback) override
    {
        start_send(11, buffer, destination, {}, callback);
    }

    uint64_t bytes_received() const override { return received_.load(); }
    uint64_t bytes_sent() const override { return sent_.load(); }
    const std::string& name() const override { return name_; }
    const endpoint& remote_endpoint() const override { return remote_; }

    size_t socket_count() const { return sockets_.size(); }
    size_t joins() const { return memberships_.size(); }

private:
    void debug(const char* format, ...) ZV_PRINTF(2, 3)
    {
        if (!debug_on())
            return;
        if (auto h = is_logged(log_, LL_ERROR)) {
            va_list args;
            va_start(args, format);
            runtime::logging::vmessage(0, h, format, args);
            va_end(args);
        }
    }
    // "%p: Debug: <where> local<->remote (socket), <when>"
    void debug_around(const char* where, const sh_os& s, const char* when)
    {
        if (debug_on())
            debug("%p: Debug: %s %s<->%s (%s), %s", static_cast<void*>(this), where, local_addr().c_str(),
                  remote_addr().c_str(), s->local().c_str(), when);
    }
    std::string local_addr() const { return address_text(local_.address()); }
    std::string remote_addr() const { return address_text(remote_.address()); }

    // "unable to <action> socket <what> because of <error>"
    [[noreturn]] void fail(const char* action, const std::string& what, const boost::system::error_code& ec)
    {
        network_exception::raise("unable to %s socket %s because of %s", action, what.c_str(),
                                 utils::error_text(ec).c_str());
    }

    void bind_socket(os_socket& s, const endpoint& ep)
    {
        boost::system::error_code ec;
        s.sock.bind(ep, ec);
        if (ec)
            fail("bind", utils::endpoint_to_string(ep), ec);
        s.refresh();
        if (!(ep.address().is_unspecified() && ep.port() == 0))
            if (auto h = is_logged(log_, LL_DEBUG3))
                message(h, "%s: socket bound to %s", name_.c_str(), s.local().c_str());
    }

    sh_os create(const endpoint& ep)
    {
        auto s = std::make_shared<os_socket>(executor_);
        sockets_.push_back(s);
        boost::system::error_code ec;
        s->sock.open(ep.protocol(), ec);
        if (ec)
            fail("create", utils::endpoint_to_string(ep), ec);
        if (server_) {
            s->sock.set_option(boost::asio::socket_base::reuse_address(true), ec);
            if (ec)
                fail("enable reuse address for", utils::endpoint_to_string(ep), ec);
        } else {
            s->sock.set_option(boost::asio::socket_base::broadcast(broadcast_mode_), ec);
            if (ec)
                network_exception::raise("unable to set broadcast mode to '%s' for socket %s because of %s",
                                         broadcast_mode_ ? "true" : "false", utils::endpoint_to_string(ep).c_str(),
                                         utils::error_text(ec).c_str());
        }
        if (server_ || bind_at_creation_)
            bind_socket(*s, ep);
        if (group_) {
            s->sock.set_option(asio_ip::multicast::enable_loopback(false), ec);
            if (ec)
                fail("disable multicast loop messages for", utils::endpoint_to_string(ep), ec);
        }
        utils::set_non_blocking(s->sock, name_);
        return s;
    }

    const std::list<utils::interface_t>& interfaces(bool v4)
    {
        if (!interfaces_loaded_) {
            interfaces_ = utils::get_interfaces(v4 ? AF_INET : AF_INET6);
            interfaces_loaded_ = true;
            if (debug_on()) {
                debug("%p: Debug: ifaddrs number is %u", static_cast<void*>(this), unsigned(interfaces_.size()));
                for (const auto& i : interfaces_)
                    debug("%p: Debug: ifaddrs '%s' is_multicast=%s is_up=%s is_loopback=%s", static_cast<void*>(this),
                          i.name.c_str(), i.multicast ? "yes" : "no", i.up ? "yes" : "no", i.loopback ? "yes" : "no");
            } else if (auto h = is_logged(SS_NETWORK, LL_TRACE3)) {
                utils::log_interfaces(interfaces_, h);
            }
        }
        return interfaces_;
    }

    void join(const utils::interface_t& i, const asio_ip::address& address, bool v4)
    {
        const std::string group = address_text(remote_.address());
        if (auto h = is_logged(log_, LL_TRACE3))
            message(h, "%s: join to multicast group %s on %s (%s)", name_.c_str(), group.c_str(),
                    address_text(address).c_str(), i.name.c_str());
        membership m;
        boost::system::error_code ec;
        if (v4) {
            m.group = remote_.address().to_v4();
            m.interface4 = address.to_v4();
            primary_->sock.set_option(asio_ip::multicast::join_group(m.group.to_v4(), m.interface4), ec);
        } else {
            m.group = remote_.address().is_v6() ? remote_.address().to_v6() : asio_ip::address_v6();
            m.index = ::if_nametoindex(i.name.c_str());
            primary_->sock.set_option(asio_ip::multicast::join_group(remote_.address().to_v6(), m.index), ec);
        }
        if (ec) {
            if (auto h = is_logged(log_, LL_WARNING))
                message(h, "%s: unable to join to multicast group %s on %s (%s) because of %s", name_.c_str(),
                        group.c_str(), address_text(address).c_str(), i.name.c_str(), utils::error_text(ec).c_str());
            return;
        }
        memberships_.push_back(m);
    }

    // The interfaces that carry the local address.
    void walk_specified(bool v4)
    {
        for (const auto& i : interfaces(v4)) {
            // Interface records of IPv6 carry their scope; a local address
            // without one matches any.
            if (!utils::same_address(local_.address(), i.address))
                continue;
            const auto address = interface_address(i);
            debug("%p: Debug: found ifaddrs '%s'", static_cast<void*>(this), address_text(address).c_str());
            if (group_)
                join(i, address, v4);
            if (broadcast_binding_ && v4 && i.broadcast.family() == AF_INET) {
                const auto broadcast = interface_address_of(i.broadcast);
                if (broadcast != local_.address()) {
                    const endpoint ep(broadcast, local_.port());
                    if (auto h = is_logged(log_, LL_TRACE3))
                        message(h, "%s: bind to broadcast %s", name_.c_str(), utils::endpoint_to_string(ep).c_str());
                    create(ep);
                }
            }
        }
    }

    static asio_ip::address interface_address_of(const utils::socket_address_t& a)
    {
        return utils::compose_address(a.get());
    }

    // Every usable interface, each name (or address) once.
    void walk_unspecified(bool v4)
    {
        std::set<std::string> names;
        std::set<asio_ip::address> addresses;
        std::set<unsigned> indexes;
        for (const auto& i : interfaces(v4)) {
            if (!i.up || !i.multicast || i.loopback)
                continue;
            const auto address = interface_address(i);
            if (address.is_loopback() || address.is_unspecified())
                continue;
            bool taken;
            if (v4) {
                taken = names.count(i.name) || addresses.count(address);
                names.insert(i.name);
                addresses.insert(address);
            } else {
                const unsigned index = ::if_nametoindex(i.name.c_str());
                taken = indexes.count(index);
                indexes.insert(index);
            }
            if (taken) {
                if (auto h = is_logged(log_, LL_DEBUG3))
                    message(h, "%s: join to multicast group already completed before", name_.c_str());
                continue;
            }
            join(i, address, v4);
        }
    }

    void arm(const sh_os& s)
    {
        debug("%p: Debug: start_async_read %s<->%s (%s), socket %p", static_cast<void*>(this), local_addr().c_str(),
              remote_addr().c_str(), s->local().c_str(), static_cast<void*>(s.get()));
        std::weak_ptr<impl> weak = shared_from_this();
        s->sock.async_wait(os_socket_t::wait_read, [weak, s](const boost::system::error_code& ec) {
            if (auto self = weak.lock())
                self->receive_handler(ec, s);
        });
    }

    void receive_handler(boost::system::error_code ec, const sh_os& s)
    {
        debug("%p: Debug: receive_handler %s<->%s (%s), %ssocket %p", static_cast<void*>(this), local_addr().c_str(),
              remote_addr().c_str(), s->local().c_str(), s == primary_ ? "" : "auxiliary ",
              static_cast<void*>(s.get()));
        size_t size = 0;
        if (!ec) {
            const size_t available = s->sock.available(ec);
            if (ec) {
                debug("%p: Debug: receive_handler %s<->%s (%s), available error %u: %s", static_cast<void*>(this),
                      local_addr().c_str(), remote_addr().c_str(), s->local().c_str(), unsigned(ec.value()),
                      ec.message().c_str());
            } else {
                size = static_cast<uint16_t>(available);
                if (size == 0)
                    size = 1;
                auto buffer = std::make_shared<socket::input>(static_cast<uint16_t>(size));
                endpoint sender;
                const size_t got =
                    s->sock.receive_from(boost::asio::buffer(buffer->mutable_data(), size), sender, 0, ec);
                debug("%p: Debug: receive_handler %s<->%s (%s), read %lu bytes from %s, got %lu, %u: %s",
                      static_cast<void*>(this), local_addr().c_str(), remote_addr().c_str(), s->local().c_str(),
                      static_cast<unsigned long>(size), utils::endpoint_to_string(sender).c_str(),
                      static_cast<unsigned long>(got), unsigned(ec.value()), ec.message().c_str());
                if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                    return arm(s);
                if (!ec) {
                    read_errors_ = 0;
                    received_ += got;
                    buffer->resize(got);
                    if (auto h = is_logged(log_, LL_DEBUG3))
                        message(h, "%s: data of %lu byte%s read on %s from %s", name_.c_str(),
                                static_cast<unsigned long>(got), runtime::plural_s(got == 1), s->local().c_str(),
                                utils::endpoint_to_string(sender).c_str());
                    debug_around("receive_handler", s, "call CB before");
                    run_callback("%s: unable to execute `receive' callback because of %s", [&](const sh_socket& self) {
                        if (callback_)
                            callback_(buffer, sender, self);
                    });
                    debug_around("receive_handler", s, "call CB after");
                    if (s->sock.is_open())
                        arm(s);
                    return;
                }
            }
        }
        if (ec == boost::asio::error::operation_aborted) {
            if (s->sock.is_open())
                debug("%p: Debug: receive_handler %s<->%s (%s), read operation has been aborted but socket was not "
                      "closed",
                      static_cast<void*>(this), local_addr().c_str(), remote_addr().c_str(), s->local().c_str());
            return;
        }
        if (auto h = is_logged(log_, LL_DEBUG3))
            message(h, "%s: unable to read data of %lu byte%s on %s because of %s", name_.c_str(),
                    static_cast<unsigned long>(size), runtime::plural_s(size == 1), s->local().c_str(),
                    utils::error_text(ec).c_str());
        if (++read_errors_ >= 6) {
            if (auto h = is_logged(log_, LL_ERROR))
                message(h, "%s: future read operations aborted because of too much read errors (%u)", name_.c_str(),
                        read_errors_);
            return;
        }
        if (s->sock.is_open())
            arm(s);
    }

    template <class F>
    void run_callback(const char* failure, F&& f)
    {
        try {
            const sh_socket self = shared_from_this();
            f(self);
        } catch (const std::exception& e) {
            exceptions::log_exception(0, log_, failure, name_.c_str(), &e);
        } catch (...) {
            exceptions::log_exception(0, log_, failure, name_.c_str(), nullptr);
        }
    }

    sh_os check_closed()
    {
        if (!primary_)
            BUG_exception::raise("%s: %s<->%s: socket closed", name_.c_str(), local_addr().c_str(),
                                 remote_addr().c_str());
        return primary_;
    }

    // `form`: 7 to 11, the send operations in their declaration order.
    void start_send(int form, const ip::sh_buffer& buffer, const endpoint& destination, const sent_callback& sent,
                    const any_callback& any)
    {
        const sh_os s = check_closed();
        if (debug_on()) {
            const std::string head = local_addr() + "<->" + remote_addr() + " (" + s->local() + "), " +
                                     std::to_string(buffer->size()) + " bytes";
            const std::string to = " to " + utils::endpoint_to_string(destination);
            const char* no = (sent || any) ? "" : "no ";
            switch (form) {
            case 7:
                debug("%p: Debug: send %s", static_cast<void*>(this), head.c_str());
                break;
            case 8:
                debug("%p: Debug: send %s%s", static_cast<void*>(this), head.c_str(), to.c_str());
                break;
            case 9:
                debug("%p: Debug: send %s, %scallback", static_cast<void*>(this), head.c_str(), no);
                break;
            case 10:
                debug("%p: Debug: send %s%s, %scallback", static_cast<void*>(this), head.c_str(), to.c_str(), no);
                break;
            default:
                debug("%p: Debug: send %s%s, %sany callback", static_cast<void*>(this), head.c_str(), to.c_str(), no);
            }
        }
        std::weak_ptr<impl> weak = shared_from_this();
        s->sock.async_send_to(
            boost::asio::buffer(buffer->data(), buffer->size()), destination, 0,
            [weak, s, buffer, destination, sent, any](const boost::system::error_code& ec, size_t bytes) {
                auto self = weak.lock();
                if (!self)
                    return;
                const bool ok = self->post_send(ec, bytes, s, buffer, destination);
                if (ok && sent) {
                    self->debug_around("call_cb", s, "before");
                    self->run_callback("%s: unable to execute `sent' callback because of %s",
                                       [&](const sh_socket& me) { sent(buffer, destination, me); });
                    self->debug_around("call_cb", s, "after");
                }
                if (any) {
                    self->debug_around("call_any_cb", s, "before");
                    self->run_callback("%s: unable to execute `any' callback because of %s",
                                       [&](const sh_socket& me) { any(ec, buffer, destination, me); });
                    self->debug_around("call_any_cb", s, "after");
                }
            });
    }

    bool post_send(const boost::system::error_code& ec, size_t bytes, const sh_os& s, const ip::sh_buffer& buffer,
                   const endpoint& destination)
    {
        debug("%p: Debug: post_send %s<->%s (%s), %lu bytes to %s, sent: %lu, %d: %s", static_cast<void*>(this),
              local_addr().c_str(), remote_addr().c_str(), s->local().c_str(),
              static_cast<unsigned long>(buffer->size()), utils::endpoint_to_string(destination).c_str(),
              static_cast<unsigned long>(bytes), ec.value(), ec.message().c_str());
        if (ec) {
            if (auto h = is_logged(log_, LL_ERROR))
                message(h, "%s: unable to send %lu byte%s data to %s over %s because of %s", name_.c_str(),
                        static_cast<unsigned long>(buffer->size()), runtime::plural_s(buffer->size() == 1),
                        utils::endpoint_to_string(destination).c_str(), s->local().c_str(),
                        utils::error_text(ec).c_str());
            return false;
        }
        sent_ += bytes;
        if (auto h = is_logged(log_, LL_DEBUG3))
            message(h, "%s: data of %lu byte%s sent to %s over %s", name_.c_str(), static_cast<unsigned long>(bytes),
                    runtime::plural_s(bytes == 1), utils::endpoint_to_string(destination).c_str(), s->local().c_str());
        return true;
    }

    boost::asio::executor executor_;
    std::vector<sh_os> sockets_;
    sh_os primary_;
    std::vector<membership> memberships_;
    endpoint remote_, local_;
    receive_callback callback_;
    std::string name_;
    std::atomic<uint64_t> received_{0}, sent_{0};
    uint32_t read_errors_ = 0;
    subsystem_t log_;
    bool server_ = false;
    bool bind_at_creation_ = false;
    bool broadcast_mode_ = false;
    bool broadcast_binding_ = false;
    bool group_ = false;
    bool interfaces_loaded_ = false;
    std::list<utils::interface_t> interfaces_;
};

namespace {
sh_socket started(const std::shared_ptr<impl>& s)
{
    s->start_async_read();
    return s;
}
}  // namespace

sh_socket make_server(const boost::asio::executor& executor, const endpoint& remote, const endpoint& local,
                      const socket::receive_callback& callback, subsystem_t subsystem)
{
    auto s = std::make_shared<impl>(executor, callback, subsystem, true);
    s->open_server(remote, local, true);
    return started(s);
}

sh_socket make_server(const boost::asio::executor& executor, const std::string& group_host,
                      const std::string& interface_host, const std::string& port,
                      const socket::receive_callback& callback, subsystem_t subsystem)
{
    auto parse = [&](const std::string& host, const char* what) {
        if (host.empty())
            return endpoint(asio_ip::address_v4::any(), utils::parse_service(runtime::lstr_t(port), "udp"));
        try {
            std::string h, p;
            const int mode = utils::split_address(runtime::lstr_t(host), h, p);
            return utils::resolve_datagram_endpoints(h, runtime::lstr_t(port), mode);
        } catch (const std::exception& e) {
            network_exception::raise("unable to parse socket %s %s:%s because of %s", what, host.c_str(), port.c_str(),
                                     exceptions::std_exception_text(e).c_str());
        }
    };
    const endpoint group = parse(group_host, "mulicast group");
    const endpoint local = parse(interface_host, "interface address");
    return make_server(executor, group, local, callback, subsystem);
}

sh_socket make_server(const boost::asio::executor& executor, const endpoint& local,
                      const socket::receive_callback& callback, subsystem_t subsystem, bool broadcast_binding)
{
    auto s = std::make_shared<impl>(executor, callback, subsystem, true);
    s->open_server(endpoint(asio_ip::address_v4::any(), 0), local, broadcast_binding);
    return started(s);
}

sh_socket make_client(const boost::asio::executor& executor, const asio_ip::udp& protocol,
                      const socket::receive_callback& callback, subsystem_t subsystem, bool broadcast,
                      bool bind_at_creation)
{
    auto s = std::make_shared<impl>(executor, callback, subsystem, false);
    s->open_client(protocol, broadcast, bind_at_creation);
    return started(s);
}

size_t os_socket_count(const sh_socket& socket)
{
    const auto* i = dynamic_cast<const impl*>(socket.get());
    return i ? i->socket_count() : 0;
}

size_t membership_count(const sh_socket& socket)
{
    const auto* i = dynamic_cast<const impl*>(socket.get());
    return i ? i->joins() : 0;
}

void socket_statistics(const std::function<void(const char*, uint64_t)>& callback)
{
    callback("socket: input", sizeof(socket::input));
    callback("socket: output", sizeof(socket::output));
    callback("socket: update", sizeof(socket::update));
    callback("socket: discovery", sizeof(socket::discovery));
}

}  // namespace network::udp
