#pragma once
// The base of every received-command handler and the parameter utilities
// shared by all layers. The layer's dispatch creates a handler once the
// command's name is read, then calls begin, on_header, on_progress (per body
// piece) and on_complete; the handler is destroyed afterwards. Everything runs
// on the connection's executor, inside the incoming-data call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace network::proto::cmd::handler {

namespace progress_watcher {
// Told about the progress of a command's body (the alive sender).
class iface {
public:
    virtual void progress(uint32_t /*received*/) {}
    virtual void speed(uint32_t /*bytes_per_second*/) {}

protected:
    ~iface() = default;
};
}  // namespace progress_watcher

class base_impl {
public:
    base_impl() = default;
    virtual ~base_impl() = default;
    base_impl(const base_impl&) = delete;
    base_impl& operator=(const base_impl&) = delete;

    // While the header is split: whether the command carries a data descriptor.
    virtual bool begin(const std::string& name);
    // After the header line; `params` stays valid until the handler goes.
    virtual void on_header(uint32_t seq, std::optional<uint32_t> body_length, const runtime::lstr_t& params);
    virtual void on_progress(uint32_t length, uint32_t received);
    // Takes the body (the caller's vector is left empty) and executes.
    virtual void on_complete(std::vector<char>& body);
    // Before any body byte: check parameters, attach a body file or writer.
    virtual void on_header_parsed() {}
    virtual void on_transfer(uint32_t /*length*/, uint32_t /*received*/, uint32_t /*bytes_per_second*/) {}
    virtual void execute() = 0;
    virtual bool wants_body_descriptor() { return false; }

    void add_watcher(std::shared_ptr<progress_watcher::iface> watcher) { watchers_.push_back(std::move(watcher)); }

    const runtime::lstr_t& params() const { return params_; }
    const std::vector<char>& body() const { return body_; }
    uint32_t seq() const { return seq_; }
    bool has_body() const { return has_body_; }
    uint32_t body_length() const { return body_length_; }

    // Parameters split at runs of blanks (trimmed, no empty ones) and
    // %-decoded; with `repair_utf8`, invalid UTF-8 bytes become U+FFFD.
    static std::vector<std::string> split_params(const runtime::lstr_t& params, bool repair_utf8);
    // Split at each blank, neither trimmed nor decoded.
    static std::vector<std::string> split_raw(const runtime::lstr_t& params);
    // `range`: a <= count and, when b != 0, count <= b; else count is a or b.
    static void check_param_count(const char* name, const std::vector<std::string>& params, unsigned a, unsigned b,
                                  bool range);
    // Modes: 0 exact, 1 at least, 2 `expected` or `second`, 3 at most.
    static void check_param_count_zu(size_t expected, size_t received, const char* name, int mode,
                                     size_t second = 0);
    // Eight random words as "%08x" groups joined by single blanks.
    static std::string make_request_id(uint32_t id[8]);
    // Reads eight hexadecimal parameters from `it` into `id`.
    static void parse_request_id(std::vector<std::string>::const_iterator& it, uint32_t id[8]);

protected:
    runtime::lstr_t params_;
    std::vector<char> body_;
    std::vector<std::shared_ptr<progress_watcher::iface>> watchers_;
    int64_t start_ = 0;
    uint32_t body_length_ = 0;
    uint32_t seq_ = 0;
    bool has_body_ = false;
};

}  // namespace network::proto::cmd::handler
