#pragma once
// Doubles around a transformation layer: a fake lower layer that records
// every batch handed down (and completes it when the test says so) and raises
// the lower layer's events on demand; a recorder of the events raised upward;
// and small filters that tag what passes them.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/layers/discovery_layer_iface.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/queue/requests.hpp"

class fake_lower_t : public network::discovery_layer_iface {
public:
    struct batch_t {
        std::string bytes;
        bool handshake = false;
        std::function<void()> completion;
        bool completed = false;
    };

    explicit fake_lower_t(boost::asio::io_context& io) : strand_(network::make_strand(io.get_executor())) {}

    std::vector<batch_t> batches;
    std::vector<std::string> calls;  // the other operations, in order
    std::string connection_name = "tcp://127.0.0.1:2193";
    runtime::timestamp_t connected_at;
    // Run by reconnect while it "holds its lock"; a call back into the layer
    // from it counts as re-entered.
    std::function<void()> during_reconnect;
    bool in_reconnect = false, reentered = false;

    std::shared_ptr<network::discovery_layer_events> events() const { return events_.lock(); }
    // Reports the oldest batch not yet completed as written.
    bool complete_next()
    {
        for (auto& b : batches)
            if (!b.completed) {
                b.completed = true;
                if (b.completion)
                    b.completion();
                return true;
            }
        return false;
    }
    void receive(const std::string& bytes)
    {
        if (auto e = events())
            e->on_recv(network::impl::make_request_from_cloned_data(bytes.data(), bytes.size()));
    }

    void set_events(const std::shared_ptr<network::discovery_layer_events>& events) override { events_ = events; }
    void connect(const runtime::lstr_t& setting) override { calls.push_back("connect " + setting.to_string()); }
    void attach(const network::stream_socket_ptrs_variant&) override { calls.push_back("attach"); }
    void set_settings(const network::discovery::explorer_settings& s) override
    {
        calls.push_back("set_settings " + s.name);
    }
    void reconnect(bool wrap) override
    {
        reentered = reentered || in_reconnect;
        calls.push_back(std::string("reconnect ") + (wrap ? "1" : "0"));
        in_reconnect = true;
        if (during_reconnect)
            during_reconnect();
        in_reconnect = false;
    }
    void reconnect_next(bool wrap) override { calls.push_back(std::string("reconnect_next ") + (wrap ? "1" : "0")); }
    void disconnect() override { calls.push_back("disconnect"); }
    void async_send(network::request_queue&& data, std::function<void()> completion) override
    {
        record(std::move(data), false, std::move(completion));
    }
    void async_send_and_handshake(network::request_queue&& data, std::function<void()> completion) override
    {
        record(std::move(data), true, std::move(completion));
    }
    void set_context(const std::shared_ptr<network::tls::context>&) override { calls.push_back("set_context"); }
    void set_socket_callback(std::function<void()>) override { calls.push_back("set_socket_callback"); }
    void set_transport_settings(const network::layer_settings_t&) override
    {
        calls.push_back("set_transport_settings");
    }
    std::string name() const override { return connection_name; }
    std::string remote_endpoint_text(bool, bool, bool) const override { return "<unbound>"; }
    std::string interface_name(int) const override { return ""; }
    std::string connection_address_text(const std::list<network::utils::interface_t>&) const override { return ""; }
    network::sh_strand strand() const override { return strand_; }
    void post_set_idle_timeout(const runtime::timestamp_t& interval) override
    {
        calls.push_back("idle_timeout " + std::to_string(interval.value));
    }
    void post_restart_idle_timer() override { calls.push_back("restart_idle_timer"); }
    void statistics(network::transport_stats_t& out) const override { out = {}; }
    runtime::timestamp_t connect_time() const override { return connected_at; }

private:
    void record(network::request_queue&& data, bool handshake, std::function<void()> completion)
    {
        batch_t b;
        data.copy_to(b.bytes);
        b.handshake = handshake;
        b.completion = std::move(completion);
        batches.push_back(std::move(b));
    }

    network::sh_strand strand_;
    std::weak_ptr<network::discovery_layer_events> events_;
};

// Everything raised on the layer above, as text lines.
struct upper_t : network::transformation_layer_events {
    std::vector<std::string> events;
    std::string received;
    std::function<void(bool, const std::string&)> on_connected_hook;
    // Given the received bytes; returns those it leaves unconsumed.
    std::function<std::string(const std::string&)> on_recv_hook;

    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(std::string("connected ") + (ok ? "1" : "0") + " " + reason);
        if (on_connected_hook)
            on_connected_hook(ok, reason);
    }
    void on_disconnected(const std::string& reason) override { events.push_back("disconnected " + reason); }
    void on_recv(network::request_queue& data) override
    {
        std::string bytes;
        data.copy_to(bytes);
        received += bytes;
        events.push_back("recv " + bytes);
        data.clear();
        if (on_recv_hook)
            if (std::string left = on_recv_hook(bytes); !left.empty())
                data = network::impl::make_request_from_string(std::move(left));
    }
    void on_acknowledge() override { events.push_back("acknowledge"); }
    void on_filter_error(const char* text) override { events.push_back(std::string("filter_error ") + text); }
    void on_recv_stat(uint32_t wire, uint32_t data) override
    {
        events.push_back("recv_stat " + std::to_string(wire) + "/" + std::to_string(data));
    }
    void on_send_stat(uint32_t data, uint32_t wire) override
    {
        events.push_back("send_stat " + std::to_string(data) + "/" + std::to_string(wire));
    }
};

inline std::string bytes_of(const network::request_queue& q)
{
    std::string s;
    q.copy_to(s);
    return s;
}

// Wraps what passes it in "<tag>(...)" and flushes as "<tag>!". An incoming
// one can keep data back (returns nothing) or refuse it.
class tag_out_t : public network::outcoming_filter {
public:
    explicit tag_out_t(std::string tag) : tag_(std::move(tag)) {}
    network::request_queue transform(network::request_queue& in) override
    {
        if (throws)
            throw std::runtime_error("filter broke");
        std::string s = tag_ + "(" + bytes_of(in) + ")";
        return network::impl::make_request_from_string(std::move(s));
    }
    network::request_queue flush() override { return network::impl::make_request_from_string(tag_ + "!"); }
    const char* name() const override { return tag_.c_str(); }
    bool throws = false;

private:
    std::string tag_;
};

class tag_in_t : public network::incoming_filter {
public:
    explicit tag_in_t(std::string tag) : tag_(std::move(tag)) {}
    network::request_queue transform(network::request_queue& in) override
    {
        const std::string s = bytes_of(in);
        if (s == "bad")
            throw network::incoming_filter_error("refused by " + tag_);
        if (s == "hold")
            return {};
        return network::impl::make_request_from_string(tag_ + "(" + s + ")");
    }
    const char* name() const override { return tag_.c_str(); }

private:
    std::string tag_;
};
