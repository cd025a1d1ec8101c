#pragma once
// A test-only lower layer for the transformation layer: one TCP endpoint
// ("tcp/ADDRESS:PORT") reached through the real transport layer, with no
// search and no endpoint list. The transport's events go straight to the layer
// above; every operation is passed to the transport unchanged.
//
//   auto layer = network::transformation_layer::create(io.get_executor(), settings,
//                                                      single_endpoint_discovery_t::factory());

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "network/layers/discovery_layer_iface.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/layers/transport_layer.hpp"

class single_endpoint_discovery_t final : public network::discovery_layer_iface {
public:
    single_endpoint_discovery_t(boost::asio::executor&& executor, const network::layer_settings_t& settings)
        : transport_(network::transport_layer::create(std::move(executor), settings))
    {
    }

    static network::transformation_layer::lower_factory_t factory()
    {
        return [](boost::asio::executor&& executor, const network::layer_settings_t& settings) {
            return std::make_shared<single_endpoint_discovery_t>(std::move(executor), settings);
        };
    }

    void set_events(const std::shared_ptr<network::discovery_layer_events>& events) override
    {
        transport_->set_events(events);
    }
    void connect(const runtime::lstr_t& setting) override
    {
        std::string text = setting.to_string();
        if (text.rfind("tcp/", 0) == 0)
            text.erase(0, 4);
        const size_t colon = text.rfind(':');
        endpoint_ = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                                                   static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
        transport_->connect(endpoint_);
    }
    void reconnect(bool) override { transport_->connect(endpoint_); }
    void reconnect_next(bool) override { transport_->connect(endpoint_); }
    void disconnect() override { transport_->disconnect(""); }

    void async_send(network::request_queue&& data, std::function<void()> completion) override
    {
        transport_->async_send(std::move(data), std::move(completion));
    }
    void async_send_and_handshake(network::request_queue&& data, std::function<void()> completion) override
    {
        transport_->async_send_and_handshake(std::move(data), std::move(completion));
    }
    void set_context(const std::shared_ptr<network::tls::context>& context) override { transport_->set_context(context); }
    void set_socket_callback(std::function<void()> callback) override
    {
        transport_->set_socket_callback(std::move(callback));
    }
    std::string name() const override { return transport_->name(); }
    std::string remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const override
    {
        return transport_->remote_endpoint_text(with_scheme, numeric, with_port);
    }
    std::string interface_name(int form) const override { return transport_->interface_name(form); }
    network::sh_strand strand() const override { return transport_->strand(); }
    void post_set_idle_timeout(const runtime::timestamp_t& interval) override
    {
        transport_->post_set_idle_timeout(interval);
    }
    void post_restart_idle_timer() override { transport_->post_restart_idle_timer(); }
    void statistics(network::transport_stats_t& out) const override { transport_->statistics(out); }
    runtime::timestamp_t connect_time() const override { return transport_->connect_time(); }

private:
    std::shared_ptr<network::transport_layer> transport_;
    boost::asio::ip::tcp::endpoint endpoint_;
};
