#pragma once
// The handler dispatch of an application layer (connection, session, agent
// client). Each layer class has a static registry of command handlers filled
// before main; a received command goes to the handler of the lowest layer
// that registers its name, and names a layer does not know pass up through
// its unknown-command handler. Handlers of commands in progress form a stack
// whose top receives the parser events; every disconnection empties it.
//
// Lower must offer subscribe(weak_ptr<Lower::events_t>),
// set_receiver(weak_ptr<text_proto_cmd_parser_events_t>) and
// on_error(const char*), the protocol-error entry.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/cmd/handler.hpp"
#include "proto/text/parser_events.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto {

// Calls every live subscriber of a copy of `subscribers` (they may come and
// go meanwhile); a vanished one is skipped.
template <class Events, class F>
void notify_live(const std::vector<std::weak_ptr<Events>>& subscribers, F&& call)
{
    const std::vector<std::weak_ptr<Events>> copy = subscribers;
    for (const auto& weak : copy)
        if (const auto subscriber = weak.lock())
            call(*subscriber);
}

template <class Layer, class Lower>
class app_layer_base : public std::enable_shared_from_this<Layer> {
public:
    using handler_t = cmd::handler::base_impl;
    using ctor_t = handler_t* (*)(Layer*);

    // Names match exactly; a name registered twice is a fault of the program.
    static void register_handler(const char* name, ctor_t ctor)
    {
        if (!get_handler_ctors().emplace(runtime::lstr_t(name), ctor).second)
            ::exceptions_namespace::BUG_exception::raise(
                "assertion failed: %s", "get_handler_ctors().emplace( lstr_t( name ), ctor ).second");
    }
    static void register_unknown_handler(ctor_t ctor)
    {
        if (unknown_handler_ctor())
            ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!unknown_handler_ctor()");
        unknown_handler_ctor() = ctor;
    }

    // The registered names, in name order.
    static std::vector<std::string> registered_names()
    {
        std::vector<std::string> names;
        for (const auto& [name, ctor] : get_handler_ctors())
            names.push_back(name.to_string());
        return names;
    }

    // Registers a handler class before main: `static registrar_t r("PING", &make<cmd_ping_t>);`
    struct registrar_t {
        registrar_t(const char* name, ctor_t ctor) { register_handler(name, ctor); }
        explicit registrar_t(ctor_t unknown) { register_unknown_handler(unknown); }
    };
    template <class Cmd>
    static handler_t* make(Layer* layer)
    {
        return new Cmd(layer);
    }

    // The dispatch of the layer above, reached by this layer's pass-up handler.
    void set_receiver(std::weak_ptr<text_proto_cmd_parser_events_t> receiver) { upper_ = std::move(receiver); }
    std::shared_ptr<text_proto_cmd_parser_events_t> upper_receiver() const { return upper_.lock(); }
    Lower* lower() const { return lower_; }
    // This layer's dispatch, the receiver installed in the lower layer (and
    // the text layer's inject receiver for the agent client).
    std::shared_ptr<text_proto_cmd_parser_events_t> dispatch() const { return subscriber_; }
    size_t handlers_in_progress() const { return cmd_handlers_.size(); }

    // Forwards the four steps of a command to the layer above; the layer
    // above's handler decides about the descriptor.
    class pass_up_handler : public handler_t {
    public:
        explicit pass_up_handler(Layer* layer) : layer_(layer) {}
        bool begin(const std::string& name) override
        {
            const auto upper = layer_->upper_receiver();
            return upper && upper->wants_body_descriptor(name);
        }
        void on_header_parsed() override
        {
            if (const auto upper = layer_->upper_receiver())
                upper->on_command(seq_, has_body_ ? std::optional<uint32_t>(body_length_) : std::nullopt, params_);
        }
        void on_transfer(uint32_t length, uint32_t received, uint32_t) override
        {
            if (const auto upper = layer_->upper_receiver())
                upper->on_body_progress(length, received);
        }
        void execute() override
        {
            if (const auto upper = layer_->upper_receiver())
                upper->on_command_complete(seq_, has_body_ ? std::optional<uint32_t>(body_length_) : std::nullopt,
                                           params_, body_);
        }

    protected:
        Layer* layer_;
    };

protected:
    app_layer_base() = default;
    ~app_layer_base() = default;

    // Subscribes the dispatch to `lower`'s events and installs it as the
    // receiver of the commands `lower` parses or passes up.
    void connect_to_lower(Lower& lower)
    {
        lower_ = &lower;
        subscriber_ = std::make_shared<events_subscriber_t>(this->weak_from_this());
        lower.subscribe(subscriber_);
        lower.set_receiver(subscriber_);
    }

    // Creates the handler of `name` on the stack; whether a descriptor follows.
    bool create_handler(const std::string& name)
    {
        Layer* self = static_cast<Layer*>(this);
        const auto& ctors = get_handler_ctors();
        const auto found = ctors.find(runtime::lstr_t(name));
        handler_t* handler = found != ctors.end() ? found->second(self)
                             : unknown_handler_ctor()  ? unknown_handler_ctor()(self)
                                                       : new dummy_cmd_handler(lower_);
        cmd_handlers_.emplace_back(handler);
        return handler->begin(name);
    }

private:
    // Refuses a name no layer knows: the protocol error of the lower layer.
    class dummy_cmd_handler : public handler_t {
    public:
        explicit dummy_cmd_handler(Lower* lower) : lower_(lower) {}
        bool begin(const std::string& name) override
        {
            const std::string text = "unknown command \"" + wire_text(runtime::lstr_t(name)) + "\"";
            if (lower_)
                lower_->on_error(text.c_str());
            return false;
        }
        void execute() override {}

    private:
        Lower* lower_;
    };

    class events_subscriber_t : public Lower::events_t, public text_proto_cmd_parser_events_t {
    public:
        explicit events_subscriber_t(std::weak_ptr<Layer> layer) : layer_(std::move(layer)) {}

        void on_disconnected(const std::string&) override
        {
            if (const auto layer = layer_.lock())
                layer->cmd_handlers_.clear();
        }
        void on_violation(const char*) override {}

        bool wants_body_descriptor(const std::string& name) override
        {
            const auto layer = layer_.lock();
            return layer && layer->create_handler(name);
        }
        void on_command(uint32_t seq, std::optional<uint32_t> length, const runtime::lstr_t& params) override
        {
            top().on_header(seq, length, params);
        }
        void on_command_complete(uint32_t, std::optional<uint32_t>, const runtime::lstr_t&,
                                 std::vector<char>& body) override
        {
            const auto layer = locked();
            // The handler may run a nested command (an injection) meanwhile:
            // take exactly the one that was on top.
            handler_t* handler = layer->cmd_handlers_.back().get();
            struct pop_t {
                std::shared_ptr<Layer> layer;
                handler_t* handler;
                ~pop_t()
                {
                    auto& stack = layer->cmd_handlers_;
                    for (auto it = stack.end(); it != stack.begin();) {
                        --it;
                        if (it->get() == handler) {
                            stack.erase(it);
                            break;
                        }
                    }
                }
            } pop{layer, handler};
            handler->on_complete(body);
        }
        void on_body_progress(uint32_t length, uint32_t received) override { top().on_progress(length, received); }

    private:
        std::shared_ptr<Layer> locked() const
        {
            auto layer = layer_.lock();
            if (!layer || layer->cmd_handlers_.empty())
                ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!cmd_handlers_.empty()");
            return layer;
        }
        handler_t& top() const { return *locked()->cmd_handlers_.back(); }

        std::weak_ptr<Layer> layer_;
    };

    static std::map<runtime::lstr_t, ctor_t>& get_handler_ctors()
    {
        static std::map<runtime::lstr_t, ctor_t> ctors;
        return ctors;
    }
    static ctor_t& unknown_handler_ctor()
    {
        static ctor_t ctor = nullptr;
        return ctor;
    }

    Lower* lower_ = nullptr;
    std::vector<std::unique_ptr<handler_t>> cmd_handlers_;
    std::shared_ptr<events_subscriber_t> subscriber_;
    std::weak_ptr<text_proto_cmd_parser_events_t> upper_;
};

}  // namespace network::proto
