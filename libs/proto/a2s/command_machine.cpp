#include "proto/a2s/command_machine.hpp"

#include <string>
#include <vector>

#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"

namespace network::proto::a2s {

namespace {

using guard_t = runtime::syncers::mutex::guard_t;

bool debug()
{
    static const bool on = runtime::switches::flag("ZRVCSD_PROTOCOL_CLIENT_DEBUG");
    return on;
}

#define MACHINE_TRACE(...)                                                                                             \
    do {                                                                                                               \
        if (debug())                                                                                                   \
            runtime::logging::log_at(runtime::logging::SS_P2TEXT_A2S, runtime::logging::LL_TRACE, __VA_ARGS__);        \
    } while (0)

unsigned checked_lane(unsigned lane)
{
    if (lane > 1)
        ::exceptions_namespace::BUG_exception::raise("invalid command lane %u", lane);
    return lane;
}

}  // namespace

const char* machine_t::state_name(uint32_t state)
{
    switch (state) {
    case disconnected:
        return "disconnected";
    case ready:
        return "ready";
    case busy:
        return "busy";
    }
    return "unknown";
}

machine_t::machine_t(if_command_client_t* owner) : impl_(std::make_shared<impl_t>())
{
    impl_->owner = owner;
    MACHINE_TRACE("%p: client started", static_cast<void*>(owner));
}

machine_t::~machine_t()
{
    std::vector<sh_async_cmd> released;
    {
        guard_t guard(impl_->lock);
        for (unsigned lane : {1u, 0u}) {
            lane_t& l = impl_->lanes[lane];
            released.push_back(std::move(l.current));
            for (auto& q : l.commands)
                released.push_back(std::move(q.command));
            l.commands.clear();
        }
    }
    for (auto& command : released)
        command.reset();
}

void machine_t::dump_state(const char* where, const char* stage) const
{
    if (!debug() || !runtime::logging::is_logged(runtime::logging::SS_P2TEXT_A2S, runtime::logging::LL_TRACE))
        return;
    const std::string at = std::string(where) + stage;
    guard_t guard(impl_->lock);
    for (const lane_t& l : impl_->lanes)
        MACHINE_TRACE("%p/%s: commands: %lu, state: %s/%u, processing: %s", static_cast<void*>(impl_->owner),
                      at.c_str(), static_cast<unsigned long>(l.commands.size()), state_name(l.state), unsigned(l.state),
                      impl_->processing_ ? "yes" : "no");
}

void machine_t::ev_connect()
{
    dump_state("ev_connect::enter");
    {
        guard_t guard(impl_->lock);
        for (lane_t& l : impl_->lanes)
            if (l.state == disconnected)
                l.state = ready;
    }
    dump_state("ev_connect::leave");
    proc(0, "ev_connect");
    proc(1, "ev_connect");
}

void machine_t::ev_async_send_cmd_with_reply(const sh_async_cmd& command)
{
    queue(command, true, "ev_async_send_cmd_with_reply");
}

void machine_t::ev_async_send_cmd(const sh_async_cmd& command) { queue(command, false, "ev_async_send_cmd"); }

void machine_t::queue(const sh_async_cmd& command, bool with_reply, const char* where)
{
    dump_state(where, "::enter");
    const unsigned lane = checked_lane(command->lane());
    {
        guard_t guard(impl_->lock);
        lane_t& l = impl_->lanes[lane];
        if (l.state != disconnected)
            l.commands.push_back({command, with_reply});
    }
    dump_state(where, "::leave");
    proc(lane, where);
}

machine_t::lane_t* machine_t::next_lane(unsigned first)
{
    for (unsigned lane : {first, 1 - first}) {
        lane_t& l = impl_->lanes[lane];
        if (l.state == ready && !l.commands.empty())
            return &l;
    }
    return nullptr;
}

void machine_t::proc(unsigned lane, const char* where)
{
    void* owner = impl_->owner;
    MACHINE_TRACE("%p/%s::proc::enter", owner, where);
    {
        guard_t guard(impl_->lock);
        if (impl_->processing_) {
            MACHINE_TRACE("%p/%s::proc: another thread is processing commands", owner, where);
            return;
        }
        MACHINE_TRACE("%p/%s::proc: owning this thread", owner, where);
        impl_->processing_ = true;
    }
    for (;;) {
        sh_async_cmd command;  // let go after the lock
        guard_t guard(impl_->lock);
        lane_t* l = next_lane(lane);
        if (!l) {
            impl_->processing_ = false;
            break;
        }
        queued_t entry = std::move(l->commands.front());
        l->commands.pop_front();
        command = entry.command;
        try {
            if (entry.with_reply) {
                l->state = busy;
                l->current = command;
            }
            command->proto_major_ = impl_->owner->proto_major();
            command->proto_minor_ = impl_->owner->proto_minor();
            command->before_build(*impl_->owner);
            impl_->owner->send_command(command->build_cmd());
            if (!entry.with_reply) {
                command->succeeded_ = true;
                if (command->starts_idle_timer())
                    impl_->owner->start_idle_timer();
            } else {
                impl_->owner->start_idle_timer();
            }
        } catch (...) {
            // The command did not leave: it is dropped, its lane goes on.
            if (entry.with_reply) {
                l->state = ready;
                l->current.reset();
            }
            impl_->processing_ = false;
            throw;
        }
    }
    dump_state(where, "::proc::leave");
}

void machine_t::ev_async_got_reply(unsigned lane, bool mark_success)
{
    dump_state("ev_async_got_reply::enter");
    checked_lane(lane);
    sh_async_cmd finished;
    {
        guard_t guard(impl_->lock);
        lane_t& l = impl_->lanes[lane];
        if (l.state != busy) {
            MACHINE_TRACE("%p/ev_async_got_reply: unexpected command reply in %s/%u state",
                          static_cast<void*>(impl_->owner), state_name(l.state), unsigned(l.state));
            exceptions_namespace::text_protocol_error::raise("unexpected command reply in %s/%u state",
                                                             state_name(l.state), unsigned(l.state));
        }
        finished = std::move(l.current);
        l.state = ready;
    }
    if (finished && mark_success)
        finished->succeeded_ = true;
    finished.reset();
    dump_state("ev_async_got_reply::leave");
    proc(lane, "ev_async_got_reply");
}

void machine_t::ev_disconnect()
{
    dump_state("ev_disconnect::enter");
    std::vector<sh_async_cmd> dropped;
    {
        guard_t guard(impl_->lock);
        for (lane_t& l : impl_->lanes) {
            l.state = disconnected;
            for (auto& q : l.commands)
                dropped.push_back(std::move(q.command));
            l.commands.clear();
            dropped.push_back(std::move(l.current));
        }
    }
    for (auto& command : dropped)
        command.reset();
    dump_state("ev_disconnect::leave");
}

sh_async_cmd machine_t::current_command(unsigned lane)
{
    MACHINE_TRACE("%p: get current command", static_cast<void*>(impl_->owner));
    guard_t guard(impl_->lock);
    return impl_->lanes[checked_lane(lane)].current;
}

machine_t::state_t machine_t::state(unsigned lane) const
{
    guard_t guard(impl_->lock);
    return impl_->lanes[checked_lane(lane)].state;
}

size_t machine_t::queued(unsigned lane) const
{
    guard_t guard(impl_->lock);
    return impl_->lanes[checked_lane(lane)].commands.size();
}

}  // namespace network::proto::a2s
