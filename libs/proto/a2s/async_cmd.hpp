#pragma once
// The commands that the agent sends to the server. Each is made by a factory,
// offered to the agent server client, ordered and stamped with the agreed
// protocol version by the command machine, asked for its text once, and
// reports its outcome once, from its destructor, through its completion.
// Commands are made, built and finished on the io thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "network/queue/request_queue.hpp"

namespace network::proto::a2s {

// What the commands and the command machine use of the agent server client.
class if_command_client_t {
public:
    virtual ~if_command_client_t() = default;
    // The version agreed with the server.
    virtual uint32_t proto_major() const = 0;
    virtual uint32_t proto_minor() const = 0;
    // Hands a finished command to the session layer.
    virtual void send_command(network::request_queue&& command) = 0;
    // Starts (or restarts) the transport's idle timer: after a report that
    // asks for it, and whenever a command starts waiting for its answer, so
    // that a lost answer ends in a disconnect.
    virtual void start_idle_timer() = 0;
};

// How a succeeded command counted: it left, or it was never sent because
// the server refused or cannot take it.
enum class delivery_t { sent, refused, unsupported };

class async_cmd {
public:
    // Calls its function once, when the command is destroyed, with the
    // command's outcome; a throwing function is logged.
    class completion_t {
    public:
        using simple_t = std::function<void(bool succeeded)>;
        using detailed_t = std::function<void(bool succeeded, delivery_t how)>;

        // Either form of the function; an empty one is never called.
        class function_t {
        public:
            function_t() = default;
            function_t(std::nullptr_t) {}
            template <class F>
                requires std::invocable<F&, bool, delivery_t> || std::invocable<F&, bool>
            function_t(F f)
            {
                if constexpr (std::is_constructible_v<bool, F&>)
                    if (!static_cast<bool>(f))
                        return;
                if constexpr (std::invocable<F&, bool, delivery_t>)
                    f_ = std::move(f);
                else
                    f_ = [f = std::move(f)](bool succeeded, delivery_t) mutable { f(succeeded); };
            }
            explicit operator bool() const { return static_cast<bool>(f_); }
            void operator()(bool succeeded, delivery_t how) const { f_(succeeded, how); }

        private:
            detailed_t f_;
        };

        completion_t(const async_cmd& command, function_t f, const char* name);
        ~completion_t();
        completion_t(const completion_t&) = delete;
        completion_t& operator=(const completion_t&) = delete;

    private:
        const async_cmd& command_;
        function_t function_;
        const char* name_;
    };

    async_cmd() = default;
    virtual ~async_cmd() = default;
    async_cmd(const async_cmd&) = delete;
    async_cmd& operator=(const async_cmd&) = delete;

    virtual void before_build(if_command_client_t& client);
    virtual network::request_queue build_cmd() const = 0;
    virtual bool want_reply() const = 0;
    virtual std::string reply_name() const { return {}; }
    virtual std::string refusal_name() const { return {}; }
    virtual bool starts_idle_timer() const { return false; }
    virtual unsigned lane() const { return 0; }
    virtual bool is_supported(const if_command_client_t& client) const;

    bool version_at_least(uint32_t major, uint32_t minor) const
    {
        return proto_major_ > major || (proto_major_ == major && proto_minor_ >= minor);
    }

    bool succeeded_ = false;
    uint32_t proto_major_ = UINT32_MAX;
    uint32_t proto_minor_ = UINT32_MAX;
    delivery_t delivery_ = delivery_t::sent;
};

using sh_async_cmd = std::shared_ptr<async_cmd>;

// The client's check before a command goes to the machine: a command this
// server cannot take (`is_supported`) or refused (its refusal word is among
// the server's capabilities, `announced`) is not sent and counts as
// succeeded, with `delivery_` saying why. True: send it.
bool admit(async_cmd& command, const if_command_client_t& client,
           const std::function<bool(const std::string& word)>& announced);

// A command word and a finished parameter text, sent in the builder's raw
// form and waiting for no answer.
class simple_async_cmd : public async_cmd {
public:
    simple_async_cmd(std::string word, std::string text) : word_(std::move(word)), text_(std::move(text)) {}
    network::request_queue build_cmd() const override;
    bool want_reply() const override { return false; }

protected:
    const std::string word_;
    const std::string text_;
};

}  // namespace network::proto::a2s
