#pragma once
// Builds one outgoing SFTP packet as a request queue. Each piece's exact size
// is computed first and reserved (`begin` for the first, `reserve` for the
// next ones, each a pooled buffer of that size); the fields then fill it:
//
//   packet_writer_t w(packet::status);
//   w.begin(4 + 4 + packet_writer_t::string_size(msg) + packet_writer_t::string_size(lang));
//   w.add_uint32(id); w.add_uint32(code); w.add_string(msg); w.add_string(lang);
//   send(w.finish());
//
// With `generate_id` the header keeps room for a request id that `set_id`
// fills in later (the client's requests).

#include <cstddef>
#include <cstdint>

#include "network/queue/request_queue.hpp"
#include "proto/sftp/attributes.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::sftp {

class packet_writer_t {
public:
    explicit packet_writer_t(uint8_t type, bool generate_id = false) : type_(type), generate_id_(generate_id) {}

    uint8_t type() const { return type_; }

    // Starts the packet with room for its header and `body_size` more bytes.
    void begin(size_t body_size);
    // Room for `n` more bytes: `begin` for the first piece, else a new buffer.
    void reserve(size_t n);
    void set_id(uint32_t id);

    void add_uint32(uint32_t value);
    void add_uint64(uint64_t value);
    void add_string(const runtime::lstr_t& text);
    void add_string(const char* text) { add_string(runtime::lstr_t(text)); }
    void add_attributes(const attributes_t& attributes);
    void add_name_entry(const name_t& entry);
    // Buffers taken over as they are (data that follows a length field).
    void append(network::request_queue&& data) { queue_.append(std::move(data)); }

    static size_t string_size(const runtime::lstr_t& text) { return 4 + text.size(); }
    static size_t attributes_size(const attributes_t& attributes);
    static size_t name_size(const name_t& entry);

    // Writes length and type in front and hands the packet over.
    network::request_queue finish();

private:
    // The last buffer, with room for `n` more bytes.
    char* last_chunk(size_t n);

    uint8_t type_;
    bool generate_id_;
    network::request_queue queue_;
};

}  // namespace network::proto::sftp
