#pragma once
// Incremental readers of the fields of one received SFTP packet. `parse`
// takes only whole fields from the front of the data (a string only with all
// its bytes), counts each against the packet's remaining length, and answers
// true once every field is read; bytes it leaves stay in the data, and the
// next call goes on with the same field. A field due past the packet's end,
// or a string longer than `max_string_length`, raises bad_message "unexpected
// end of packet #<type>" at once, before its bytes are waited for, so no
// announced length is ever allocated.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "proto/sftp/attributes.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::sftp::commands {

namespace field {
enum : uint8_t { u32 = 0, u64 = 1, string = 2 };
}

class if_parser_t {
public:
    virtual ~if_parser_t() = default;
    virtual void clear() = 0;
    virtual bool parse(runtime::lstr_t& data) = 0;
    virtual bool complete() const = 0;
};

class parser_t : public if_parser_t {
public:
    parser_t(packet_context_t& context, std::vector<uint8_t> meta);

    void clear() override;
    bool parse(runtime::lstr_t& data) override;
    bool complete() const override { return next_ == meta_.size(); }

    uint32_t u32(unsigned index) const { return std::get<uint32_t>(field(index, field::u32)); }
    uint64_t u64(unsigned index) const { return std::get<uint64_t>(field(index, field::u64)); }
    const std::string& string(unsigned index) const { return std::get<std::string>(field(index, field::string)); }

    // Takes a whole string field from `data`: its size (4 + length), or 0
    // with `data` unchanged when it has not all arrived.
    static size_t read_string(runtime::lstr_t& data, std::string& out);

private:
    using value_t = std::variant<std::monostate, uint32_t, uint64_t, std::string>;
    const value_t& field(unsigned index, uint8_t type) const;
    // Counts `n` bytes of the packet; raises when the packet has fewer left.
    void take(uint64_t n);

    packet_context_t& context_;
    std::vector<uint8_t> meta_;
    std::vector<value_t> values_;
    size_t next_ = 0;
};

// One ATTRS block: the flags word, the fields it announces, then the
// extension pairs, one pair at a time.
class attributes_parser_t : public if_parser_t {
public:
    explicit attributes_parser_t(packet_context_t& context) : context_(context), flags_parser_(context, {field::u32}) {}

    void clear() override;
    bool parse(runtime::lstr_t& data) override;
    bool complete() const override { return state_ == done; }

    const attributes_t& attributes() const { return attributes_; }

private:
    enum state_t { reading_flags, reading_body, reading_extensions, done };

    packet_context_t& context_;
    parser_t flags_parser_;
    uint32_t flags_ = 0;
    state_t state_ = reading_flags;
    std::unique_ptr<parser_t> pbody_;
    std::unique_ptr<parser_t> pext_;
    uint32_t extensions_left_ = 0;
    attributes_t attributes_;
};

}  // namespace network::proto::sftp::commands
