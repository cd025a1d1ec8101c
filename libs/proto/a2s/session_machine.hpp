#pragma once
// The progress of a station's identification: a two-level machine (top
// states disconnected and connected, eight sub-states of connected) fed one
// event per step by the session layer and its handlers. It has no actions: it
// records where the session stands and refuses, as a protocol error, every
// step the table does not list. It also keeps the status text and code of the
// last outcome. Every operation holds the machine's mutex (not recursive).

#include <string>

#include "proto/a2s/connection_status.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::a2s {

class if_machine_t {
public:
    virtual ~if_machine_t() = default;
    virtual void process(int event) = 0;
    virtual bool is_flag_active(int flag) = 0;
    virtual void set_status_text(const std::string& text) = 0;
    virtual std::string status_text() const = 0;
    virtual void set_status_code(connection_errors code) = 0;
    virtual connection_errors status_code() const = 0;
};

class session_machine_t : public if_machine_t {
public:
    enum event_t {
        ev_connected, ev_disconnected, ev_protocol, ev_signature_arrived, ev_signature, ev_goto_newbie,
        ev_gotit_arrived, ev_gotit, ev_approving, ev_challenge, ev_authorize_arrived, ev_ready, ev_unknown_cmd,
        ev_goto_emplace, ev_emplaced,
    };
    enum top_t { disconnected = 0, connected = 1 };
    enum sub_t { wait_protocol, wait_signature, newbie, approving, wait_challenge, authorizing, ready, emplacing };
    enum flag_t { flag_ready = 0, flag_approving = 1 };

    explicit session_machine_t(void* owner = nullptr);

    // Raises text_protocol_error "Unexpected transition..." for a refused
    // step (the state stays), BUG_exception for an unknown number.
    void process(int event) override;
    bool is_flag_active(int flag) override;
    void set_status_text(const std::string& text) override;
    std::string status_text() const override;
    void set_status_code(connection_errors code) override;
    connection_errors status_code() const override;

    // Back to disconnected without an event, before each connection attempt.
    void reset();
    int top_state() const;
    int sub_state() const;

private:
    mutable runtime::syncers::mutex lock_;
    void* owner_;
    std::string status_text_;
    connection_errors status_code_ = connection_errors::none;
    int top_ = disconnected;
    int sub_ = wait_protocol;
};

}  // namespace network::proto::a2s
