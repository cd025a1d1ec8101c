#pragma once
// The agent client's command queue: two lanes (0: every command but the
// update download, 1: the update download), each sending its commands in
// order and keeping at most one that waits for an answer in flight. The
// answer handlers finish that command; a disconnect drops everything, so that
// the dropped commands' completions report failure. A drain serves both
// lanes, so a command queued on one lane while the other drains is sent too.
// All events come from the io thread; one non-recursive mutex guards both
// lanes and is never held while a command is let go.

#include <cstdint>
#include <deque>
#include <memory>

#include "proto/a2s/async_cmd.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::a2s {

class machine_t {
public:
    enum state_t : uint32_t { disconnected = 0, ready = 1, busy = 2 };

    struct queued_t {
        sh_async_cmd command;
        bool with_reply;
    };
    struct lane_t {
        std::deque<queued_t> commands;
        state_t state = disconnected;
        sh_async_cmd current;
    };
    struct impl_t {
        if_command_client_t* owner;
        runtime::syncers::mutex lock{false};
        lane_t lanes[2];
        bool processing_ = false;
    };

    // `owner` outlives the machine.
    explicit machine_t(if_command_client_t* owner);
    ~machine_t();
    machine_t(const machine_t&) = delete;
    machine_t& operator=(const machine_t&) = delete;

    void ev_connect();
    void ev_async_send_cmd_with_reply(const sh_async_cmd& command);
    void ev_async_send_cmd(const sh_async_cmd& command);
    // Finishes the command in flight of `lane`; text_protocol_error
    // "unexpected command reply in <state>/<n> state" when the lane is not busy.
    void ev_async_got_reply(unsigned lane, bool mark_success);
    void ev_disconnect();
    sh_async_cmd current_command(unsigned lane);

    state_t state(unsigned lane) const;
    size_t queued(unsigned lane) const;
    static const char* state_name(uint32_t state);

private:
    void queue(const sh_async_cmd& command, bool with_reply, const char* where);
    void proc(unsigned lane, const char* where);
    // The lane to serve next: `first` when it can send, else the other one.
    lane_t* next_lane(unsigned first);
    // One trace line per lane, headed by `where` followed by `stage`; the
    // two are joined only when the lines are written.
    void dump_state(const char* where, const char* stage = "") const;

    std::shared_ptr<impl_t> impl_;
};

}  // namespace network::proto::a2s
