#include "proto/a2s/command_items.hpp"

#include "runtime/text/lstr.hpp"

namespace network::proto::a2s {

command_items_t::command_items_t(const char* word, bool with_body) : builder_(runtime::lstr_t(word), with_body) {}

command_items_t& command_items_t::q(const std::string& text)
{
    const runtime::lstr_t p(text);
    builder_.reserve(cmd::builder_t::quoted_length(p) + 1);
    builder_.add_blank();
    builder_.add_param(p, true);
    return *this;
}

command_items_t& command_items_t::r(const std::string& text)
{
    const runtime::lstr_t p(text);
    builder_.reserve(3 * p.len + 1);
    builder_.add_blank();
    builder_.add_param(p, false);
    return *this;
}

// An empty body is left out, so the descriptor reads "N".
command_items_t& command_items_t::body(std::string&& body)
{
    if (!body.empty())
        builder_.set_body(std::move(body));
    return *this;
}

command_items_t& command_items_t::body(std::shared_ptr<const std::string> body)
{
    if (body && !body->empty())
        builder_.set_body(std::move(body));
    return *this;
}

}  // namespace network::proto::a2s
