#pragma once
// The lowest layer of the server protocol stack, on a connection's
// transformation layer: incoming bytes go through the received-command parser
// to the layer above; outgoing commands (request queues from the builder) get
// their sequence number, are logged and go down. It relays the connection
// events to its subscribers and keeps the two sequence counters, which restart
// at 0 on every disconnection. Always held by a shared pointer; every
// operation runs on the connection's executor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/layers/transformation_iface.hpp"
#include "proto/text/body_writer.hpp"
#include "proto/text/cmd_parser.hpp"
#include "proto/text/parser_events.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto {

// Events common to every application layer.
class app_layer_events_t {
public:
    virtual ~app_layer_events_t() = default;
    virtual void on_disconnected(const std::string& reason) = 0;
    // A protocol error stopped the layer.
    virtual void on_violation(const char* reason) = 0;
};

class text_protocol_layer : public network::transformation_layer_events,
                            public std::enable_shared_from_this<text_protocol_layer> {
public:
    class events_t : public app_layer_events_t {
    public:
        virtual void on_connected(bool /*succeeded*/, const std::string& /*reason*/) {}
        virtual void on_acknowledge() {}
        // Raw mode only: the unparsed incoming data.
        virtual void on_raw_data(network::request_queue& /*data*/) {}
        virtual void on_recv_stat(uint32_t /*wire_bytes*/, uint32_t /*data_bytes*/) {}
        virtual void on_send_stat(uint32_t /*data_bytes*/, uint32_t /*wire_bytes*/) {}
    };

    struct settings_t {
        bool sequence_numbers = false;  // each command starts with its number
    };

    // Registers the new layer as the events receiver of `lower`.
    static std::shared_ptr<text_protocol_layer> create(std::shared_ptr<network::transformation_iface> lower,
                                                       const settings_t& settings);
    ~text_protocol_layer() override;

    void subscribe(std::weak_ptr<events_t> subscriber);
    void clear_subscribers();
    // Receiver of the commands parsed from the connection.
    void set_receiver(std::weak_ptr<text_proto_cmd_parser_events_t> receiver);

    // Numbers, logs and sends; the number given, 0 when none was.
    uint32_t async_send(network::request_queue&& command);
    // The direct send used while the filter set-up changes: numbered and
    // logged when not empty, then handed down (also when empty) to start TLS
    // once written. Not counted in commands_sent.
    uint32_t send(network::request_queue& command);
    // As async_send, with a completion run once the data has been written; in
    // raw mode the data goes down unnumbered and 0 is returned.
    uint32_t send(network::request_queue&& command, std::function<void(bool)> completion);
    void send_and_switch_to_raw(network::request_queue&& command);
    void switch_to_raw();

    // Parses `text` as a received command without sequence number and hands
    // it to the receiver of received commands, so that every layer's
    // handlers see it as they see a received one. An injection from inside an injected
    // command's handler is refused (text_protocol_error).
    void inject_cmd(const std::string& text);
    // For the body of the command being parsed (the injected one while an
    // injection runs); call from on_command.
    void attach_body_file(const char* path, bool append);
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);

    std::string name() const { return lower_->name(); }
    boost::asio::executor executor() const { return lower_->executor(); }
    network::transformation_iface& lower() const { return *lower_; }
    bool stopped() const { return stopped_; }
    // Called by the handler of a command that changes the incoming filters:
    // the received bytes behind that command are not parsed but left to the
    // layer below, which puts them through the new filters.
    void hold_input() { owner_.hold = true; }

    // Calls from the transformation layer.
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(network::request_queue& data) override;
    void on_acknowledge() override;
    void on_filter_error(const char* text) override { on_error(text); }
    void on_recv_stat(uint32_t wire_bytes, uint32_t data_bytes) override;
    void on_send_stat(uint32_t data_bytes, uint32_t wire_bytes) override;
    // Stops the layer (incoming data ignored until the next disconnection)
    // and reports the violation to the subscribers.
    void on_error(const char* reason);

private:
    text_protocol_layer(std::shared_ptr<network::transformation_iface> lower, const settings_t& settings);
    // Under the send lock: the sequence number in front, the first line logged.
    uint32_t number_and_log(network::request_queue& command);
    template <class F>
    void notify(F&& call);
    cmd_parser& current_parser();

    settings_t settings_;
    std::shared_ptr<network::transformation_iface> lower_;
    parser_owner_t owner_;
    parser_owner_t inject_owner_;
    cmd_parser receive_parser_;
    std::unique_ptr<cmd_parser> inject_parser_;
    runtime::syncers::spinlock parser_lock_;
    std::atomic<uint32_t> outgoing_{0};
    std::atomic<bool> raw_{false};
    runtime::syncers::spinlock send_lock_;
    std::vector<std::weak_ptr<events_t>> subscribers_;
    bool stopped_ = false;
};

}  // namespace network::proto
