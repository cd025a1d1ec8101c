#pragma once
// Writes an agent command item by item, each after one blank, through the
// outgoing-command builder:
//
//   command_items_t w("BEGIN", false);
//   w.q(a).q(b).d(c);
//   return w.finish();
//
// q: quoted form (an empty text is "%Z"); r: raw form; d: decimal (a bool
// is 0 or 1); t: the 17-digit time text. A command made with a body gets
// its descriptor after the word; without `body` it reads "N".

#include <concepts>
#include <functional>
#include <memory>
#include <string>

#include "network/queue/request_queue.hpp"
#include "proto/a2s/command_table.hpp"
#include "proto/cmd/builder.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::a2s {

class command_items_t {
public:
    // `word` must outlive the writer.
    command_items_t(const char* word, bool with_body);

    command_items_t& q(const std::string& text);
    command_items_t& r(const std::string& text);
    template <std::integral N>
    command_items_t& d(N n)
    {
        return r(std::to_string(n));
    }
    command_items_t& t(const runtime::timestamp_t& time) { return q(time.to_digits()); }

    command_items_t& body(std::string&& body);
    command_items_t& body(std::shared_ptr<const std::string> body);

    network::request_queue finish() { return builder_.finish(); }

private:
    cmd::builder_t builder_;
};

// An agent command whose items a function writes when it is built, given
// the command (for its agreed version); with a completion when one is given.
class written_cmd : public listed_cmd<> {
public:
    using write_t = std::function<void(command_items_t& items, const async_cmd& self)>;

    written_cmd(const char* word, write_t write, bool with_body = false)
        : written_cmd(word, nullptr, nullptr, std::move(write), with_body)
    {
    }
    written_cmd(const char* word, const char* completion_name, completion_t::function_t done, write_t write,
                bool with_body = false)
        : listed_cmd(word), completion_(*this, std::move(done), completion_name), write_(std::move(write)),
          with_body_(with_body)
    {
    }
    network::request_queue build_cmd() const override
    {
        command_items_t items(row().word, with_body_);
        write_(items, *this);
        return items.finish();
    }

private:
    completion_t completion_;
    const write_t write_;
    const bool with_body_;
};

}  // namespace network::proto::a2s
