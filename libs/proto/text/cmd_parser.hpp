#pragma once
// Turns the incoming byte stream of a connection into commands: a byte-driven
// state machine fed with chunks of any size. Each command is checked (its
// sequence number when the connection numbers them), split into name,
// optional data descriptor and parameters, its counted body read into memory,
// a file or a writer, and reported in three steps: header, body progress,
// completion. Every framing error raises internal_parser_violation and is
// fatal for the connection: the parser never resynchronises and must be reset.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/text/body_writer.hpp"
#include "proto/text/parser_events.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto {

class cmd_parser {
public:
    // A header holds at most this many bytes (CR excluded).
    static constexpr size_t max_header = 4194304;
    // Longer than any spelling of a 32-bit number a peer needs.
    static constexpr size_t max_seq_text = 20;
    // Bodies held in memory are capped; a larger one needs a body writer.
    static constexpr uint32_t max_memory_body = 64u << 20;

    // `tag` ("rcv", "inj") names the parser in log lines.
    cmd_parser(parser_owner_t* owner, bool has_seq, const char* tag);

    // The bytes taken: all of them, unless the owner's hold flag was set while
    // a command was handled (parsing stops right behind that command).
    size_t feed(const char* data, size_t length);
    void reset();

    // For the current command's body; call from on_command.
    void attach_body_file(const char* path, bool append);
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);

    const std::string& name() const { return name_; }

private:
    enum class state_t { st_init, st_params, st_params_r, st_body, st_body_want_r, st_body_want_n };

    void st_init(runtime::lstr_t& data);
    void st_params(runtime::lstr_t& data);
    void st_params_r(runtime::lstr_t& data);
    void st_body(runtime::lstr_t& data);
    void st_body_want_r(runtime::lstr_t& data);
    void st_body_want_n(runtime::lstr_t& data);

    void append_header(const char* data, size_t length);
    // Splits the header into name, descriptor and parameters.
    void split_header();
    void log_command() const;
    // The command's name as a log line or an error text may quote it.
    std::string shown_name() const;
    // Counts the command, reports it complete and resets (also on failure).
    void complete(std::optional<uint32_t> body_length);
    // The receiver, locked once per feed: handlers may drop it meanwhile.
    text_proto_cmd_parser_events_t* receiver() const { return receiver_.get(); }
    uint32_t current_seq() const { return owner_->incoming - 1; }

    parser_owner_t* owner_;
    bool has_seq_;
    const char* tag_;
    state_t state_ = state_t::st_init;
    std::string seq_text_;
    std::vector<char> header_;
    std::vector<char> body_;
    std::shared_ptr<body_writer_iface> writer_;
    std::string name_;
    bool has_body_ = false;
    uint32_t body_length_ = 0;
    runtime::lstr_t params_;
    std::shared_ptr<text_proto_cmd_parser_events_t> receiver_;
};

}  // namespace network::proto
