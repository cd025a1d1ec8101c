#pragma once
// The agent's commands as one table: for each word the answer it waits for,
// the capability word that switches it off, whether the idle timer restarts
// once it left, its lane and the protocol versions that take it. Factories
// build their commands on `listed_cmd`, which answers those slots from the
// command's row; a command overrides a slot only where its row cannot say
// (a refusal word chosen by its values, a test of the client's state).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proto/a2s/async_cmd.hpp"

namespace network::proto::a2s {

struct proto_version_t {
    uint32_t major, minor;
};

struct command_row_t {
    const char* word;
    const char* reply;    // null: no answer; "": waits for an answer it does not name
    const char* refusal;  // "": none
    bool idle_timer;
    unsigned lane;
    proto_version_t from;   // the lowest agreed version that takes it
    proto_version_t below;  // the lowest agreed version that no longer does
};

std::span<const command_row_t> command_rows();
// The row of `word`; a word not in the table raises BUG_exception.
const command_row_t& command_row(std::string_view word);
// Whether the agreed version `major`.`minor` lies in the row's window.
bool takes_version(const command_row_t& row, uint32_t major, uint32_t minor);

template <class Base = async_cmd>
class listed_cmd : public Base {
public:
    template <class... A>
    explicit listed_cmd(const char* word, A&&... base_args)
        : Base(std::forward<A>(base_args)...), row_(command_row(word))
    {
    }
    bool want_reply() const override { return row_.reply != nullptr; }
    std::string reply_name() const override { return row_.reply ? row_.reply : ""; }
    std::string refusal_name() const override { return row_.refusal; }
    bool starts_idle_timer() const override { return row_.idle_timer; }
    unsigned lane() const override { return row_.lane; }
    bool is_supported(const if_command_client_t& client) const override
    {
        return takes_version(row_, client.proto_major(), client.proto_minor());
    }
    const command_row_t& row() const { return row_; }

private:
    const command_row_t& row_;
};

}  // namespace network::proto::a2s
