#include "proto/a2s/session_machine.hpp"

#include <cstdint>
#include <typeinfo>

#include "proto/text/errors.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::a2s {

namespace {

using machine = session_machine_t;
using guard_t = runtime::syncers::mutex::guard_t;

// The event types, whose run-time names the refusal text shows.
namespace events {
struct ev_connected {};
struct ev_disconnected {};
struct ev_protocol {};
struct ev_signature_arrived {};
struct ev_signature {};
struct ev_goto_newbie {};
struct ev_gotit_arrived {};
struct ev_gotit {};
struct ev_approving {};
struct ev_challenge {};
struct ev_authorize_arrived {};
struct ev_ready {};
struct ev_unknown_cmd {};
struct ev_goto_emplace {};
struct ev_emplaced {};
}  // namespace events

const std::type_info* const event_types[] = {
    &typeid(events::ev_connected),    &typeid(events::ev_disconnected),      &typeid(events::ev_protocol),
    &typeid(events::ev_signature_arrived), &typeid(events::ev_signature),   &typeid(events::ev_goto_newbie),
    &typeid(events::ev_gotit_arrived), &typeid(events::ev_gotit),           &typeid(events::ev_approving),
    &typeid(events::ev_challenge),    &typeid(events::ev_authorize_arrived), &typeid(events::ev_ready),
    &typeid(events::ev_unknown_cmd),  &typeid(events::ev_goto_emplace),      &typeid(events::ev_emplaced),
};

// The transitions inside connected: (sub-state, event) -> next sub-state.
struct transition_t {
    int from;
    int event;
    int to;
};
constexpr transition_t sub_transitions[] = {
    {machine::wait_protocol, machine::ev_protocol, machine::wait_signature},
    {machine::wait_signature, machine::ev_signature_arrived, machine::wait_signature},
    {machine::wait_signature, machine::ev_signature, machine::wait_challenge},
    {machine::wait_signature, machine::ev_goto_newbie, machine::newbie},
    {machine::authorizing, machine::ev_goto_newbie, machine::newbie},
    {machine::newbie, machine::ev_gotit_arrived, machine::newbie},
    {machine::approving, machine::ev_gotit_arrived, machine::approving},
    {machine::newbie, machine::ev_approving, machine::approving},
    {machine::newbie, machine::ev_gotit, machine::wait_challenge},
    {machine::approving, machine::ev_gotit, machine::wait_challenge},
    {machine::wait_challenge, machine::ev_challenge, machine::authorizing},
    {machine::wait_challenge, machine::ev_goto_emplace, machine::emplacing},
    {machine::emplacing, machine::ev_emplaced, machine::authorizing},
    {machine::authorizing, machine::ev_authorize_arrived, machine::authorizing},
    {machine::authorizing, machine::ev_ready, machine::ready},
    {machine::ready, machine::ev_unknown_cmd, machine::ready},
};

}  // namespace

session_machine_t::session_machine_t(void* owner) : lock_(true), owner_(owner) {}

void session_machine_t::process(int event)
{
    guard_t guard(lock_);
    if (event < 0 || event > ev_emplaced)
        ::exceptions_namespace::BUG_exception::raise("unknown msm event #%d", event);
    if (top_ == disconnected) {
        if (event == ev_connected) {
            top_ = connected;
            sub_ = wait_protocol;
            return;
        }
    } else if (event == ev_disconnected) {
        top_ = disconnected;
        return;
    } else if (event != ev_connected) {
        for (const transition_t& t : sub_transitions)
            if (t.from == sub_ && t.event == event) {
                sub_ = t.to;
                return;
            }
    }
    std::string text = "Unexpected transition. Event: '";
    text += event_types[event]->name();
    text += "'. State: " + std::to_string(top_) + ".";
    if (top_ == connected)
        text += " Substate: " + std::to_string(sub_) + ".";
    exceptions_namespace::text_protocol_error::raise("%s", text.c_str());
}

bool session_machine_t::is_flag_active(int flag)
{
    guard_t guard(lock_);
    if (flag == flag_ready)
        return top_ == connected && sub_ == ready;
    if (flag == flag_approving)
        return top_ == connected && sub_ == approving;
    ::exceptions_namespace::BUG_exception::raise("unknown msm flag #%d", flag);
}

void session_machine_t::set_status_text(const std::string& text)
{
    // Server texts (VIOLATION, goaway and emplace reasons) become status
    // texts that reach log lines.
    std::string shown = wire_text(runtime::lstr_t(text), SIZE_MAX);
    guard_t guard(lock_);
    status_text_ = std::move(shown);
}

std::string session_machine_t::status_text() const
{
    guard_t guard(lock_);
    return status_text_;
}

void session_machine_t::set_status_code(connection_errors code)
{
    guard_t guard(lock_);
    status_code_ = code;
}

connection_errors session_machine_t::status_code() const
{
    guard_t guard(lock_);
    return status_code_;
}

void session_machine_t::reset()
{
    guard_t guard(lock_);
    top_ = disconnected;
}

int session_machine_t::top_state() const
{
    guard_t guard(lock_);
    return top_;
}

int session_machine_t::sub_state() const
{
    guard_t guard(lock_);
    return sub_;
}

}  // namespace network::proto::a2s
