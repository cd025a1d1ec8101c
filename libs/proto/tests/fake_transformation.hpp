#pragma once
// A stand-in for the top of a connection stack: records every queue sent
// (as text, with how it was sent), injects received bytes in chunks of any
// size and raises the connection events on demand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <vector>

#include "network/layers/transformation_iface.hpp"
#include "network/queue/requests.hpp"

class fake_transformation_t : public network::transformation_iface {
public:
    struct sent_t {
        std::string how;  // "async", "handshake", "add_filter"
        std::string bytes;
    };

    std::vector<sent_t> sent;
    std::vector<std::string> controls;  // names of the other controls called
    std::string connection_name = "tcp://127.0.0.1:2193";
    bool mark_sent = true;  // report sent requests as written

    std::shared_ptr<network::transformation_layer_events> events() const { return events_.lock(); }

    // Received bytes handed up in chunks of `chunk` bytes (0: one delivery).
    void receive(const std::string& bytes, size_t chunk = 0)
    {
        if (chunk == 0)
            chunk = bytes.size() ? bytes.size() : 1;
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            network::request_queue q = network::impl::make_request_from_cloned_data(
                bytes.data() + at, std::min(chunk, bytes.size() - at));
            if (auto e = events())
                e->on_recv(q);
        }
    }
    void connected(bool ok = true, const std::string& reason = "")
    {
        if (auto e = events())
            e->on_connected(ok, reason);
    }
    void disconnected(const std::string& reason = "closed")
    {
        if (auto e = events())
            e->on_disconnected(reason);
    }
    // The sent texts, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& s : sent)
            out.push_back(s.bytes);
        return out;
    }

    void set_events(const std::shared_ptr<network::transformation_layer_events>& events) override { events_ = events; }
    void async_send(network::request_queue&& data) override { record("async", std::move(data)); }
    void async_send_and_handshake(network::request_queue&& data) override { record("handshake", std::move(data)); }
    void async_send_add_filter(network::request_queue&& data,
                               const std::shared_ptr<network::outcoming_filter>& filter) override
    {
        record("add_filter", std::move(data));
        outgoing.push_back(filter);
    }
    void add_outcoming_filter(const std::shared_ptr<network::outcoming_filter>& filter) override
    {
        outgoing.push_back(filter);
        controls.push_back(std::string("add_outcoming ") + filter->name());
    }
    void add_incoming_filter(const std::shared_ptr<network::incoming_filter>& filter) override
    {
        incoming.push_back(filter);
        controls.push_back(std::string("add_incoming ") + filter->name());
    }
    void remove_outcoming_filter() override { controls.push_back("remove_outcoming"); }
    void remove_incoming_filter() override { controls.push_back("remove_incoming"); }
    void remove_all_filters() override
    {
        incoming.clear();
        outgoing.clear();
        controls.push_back("remove_all_filters");
    }
    void connect(const std::string& specification) override { controls.push_back("connect " + specification); }
    void disconnect() override { controls.push_back("disconnect"); }
    void reconnect(bool flag) override { controls.push_back(std::string("reconnect ") + (flag ? "1" : "0")); }
    void reconnect_next(bool flag) override { controls.push_back(std::string("reconnect_next ") + (flag ? "1" : "0")); }
    void statistics(uint64_t& wire_in, uint64_t& wire_out, uint64_t& data_in, uint64_t& data_out) const override
    {
        wire_in = wire_out = data_in = data_out = 0;
        for (const auto& s : sent)
            wire_out += s.bytes.size();
        data_out = wire_out;
    }
    void set_idle_timeout(int64_t ticks) override { controls.push_back("idle_timeout " + std::to_string(ticks)); }
    void restart_idle_timer() override { controls.push_back("restart_idle_timer"); }
    void set_context(const std::shared_ptr<network::tls::context>&) override { controls.push_back("set_context"); }
    void set_socket_callback(std::function<void()> callback) override { socket_callback = std::move(callback); }
    void set_transport_settings(const network::layer_settings_t& settings) override
    {
        controls.push_back("set_transport_settings " + std::to_string(settings.idle_timeout.value));
    }
    std::string name() const override { return connection_name; }
    boost::asio::executor executor() const override { return io.get_executor(); }
    runtime::timestamp_t connect_time() const override { return {}; }
    std::string connection_address_text(const std::list<network::utils::interface_t>&) const override
    {
        return address_text;
    }
    std::string address_text = "tcp://10.1.2.3:40000";

    mutable boost::asio::io_context io;
    std::vector<std::shared_ptr<network::outcoming_filter>> outgoing;
    std::vector<std::shared_ptr<network::incoming_filter>> incoming;
    std::function<void()> socket_callback;

private:
    void record(const char* how, network::request_queue&& data)
    {
        sent_t s{how, {}};
        data.copy_to(s.bytes);
        if (mark_sent)
            for (auto* r = data.head(); r; r = r->next)
                r->mark_sent();
        sent.push_back(std::move(s));
        // Completions run later, from the context, as a real layer runs them
        // once the batch is written (never inside the send call).
        auto written = std::make_shared<network::request_queue>(std::move(data));
        boost::asio::post(io, [written] { written->clear(); });
    }
    std::weak_ptr<network::transformation_layer_events> events_;
};
