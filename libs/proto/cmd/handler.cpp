#include "proto/cmd/handler.hpp"

#include <cinttypes>
#include <cstdio>

#include "proto/text/errors.hpp"
#include "runtime/system/random.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/text/string_utils.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/unicode/utf8.hpp"

namespace network::proto::cmd::handler {

using exceptions_namespace::text_protocol_error;

bool base_impl::begin(const std::string&) { return wants_body_descriptor(); }

void base_impl::on_header(uint32_t seq, std::optional<uint32_t> body_length, const runtime::lstr_t& params)
{
    seq_ = seq;
    has_body_ = body_length.has_value();
    body_length_ = body_length.value_or(0);
    params_ = params;
    on_header_parsed();
    if (has_body_)
        start_ = runtime::timestamp_t::now().value;
}

void base_impl::on_progress(uint32_t length, uint32_t received)
{
    const int64_t elapsed = (runtime::timestamp_t::now().value - start_) / runtime::time::ticks_per_second;
    const uint32_t rate = elapsed > 0 ? static_cast<uint32_t>(received / static_cast<uint64_t>(elapsed)) : 0;
    on_transfer(length, received, rate);
    for (const auto& watcher : watchers_) {
        watcher->progress(received);
        watcher->speed(rate);
    }
}

void base_impl::on_complete(std::vector<char>& body)
{
    body_.swap(body);
    execute();
}

std::vector<std::string> base_impl::split_params(const runtime::lstr_t& params, bool repair_utf8)
{
    std::vector<std::string> out;
    runtime::lstr_t rest = params;
    rest.skip(' ');
    rest.rskip(' ');
    while (!rest.empty()) {
        const runtime::lstr_t token = rest.cut(' ', false);
        rest.skip(' ');
        std::string& decoded = out.emplace_back();
        runtime::quote::dequote(token, decoded);
        if (repair_utf8)
            unicode::local::repair_utf8(decoded);
    }
    return out;
}

std::vector<std::string> base_impl::split_raw(const runtime::lstr_t& params)
{
    std::vector<std::string> out;
    runtime::lstr_t rest = params;
    while (!rest.empty())
        out.push_back(rest.cut(' ', false).to_string());
    return out;
}

void base_impl::check_param_count(const char* name, const std::vector<std::string>& params, unsigned a, unsigned b,
                                  bool range)
{
    const unsigned count = static_cast<unsigned>(params.size());
    if (range) {
        if (count < a)
            text_protocol_error::raise("command %s wants %u parameter%s at least instead of %u received", name, a,
                                       runtime::plural_s(a == 1), count);
        if (b != 0 && count > b)
            text_protocol_error::raise("command %s wants no more than %u parameter%s instead of %u received", name,
                                       b, runtime::plural_s(b == 1), count);
    } else if (count != a && count != b) {
        text_protocol_error::raise("command %s wants %u or %u parameters instead of %u received", name, a, b, count);
    }
}

void base_impl::check_param_count_zu(size_t expected, size_t received, const char* name, int mode, size_t second)
{
    switch (mode) {
    case 0:
        if (received != expected)
            text_protocol_error::raise("command %s wants %zu parameter%s instead of %zu received", name, expected,
                                       runtime::plural_s(expected == 1), received);
        return;
    case 1:
        if (received < expected)
            text_protocol_error::raise("command %s wants at least %zu parameter%s instead of %zu received", name,
                                       expected, runtime::plural_s(expected == 1), received);
        return;
    case 2:
        if (received != expected && received != second)
            text_protocol_error::raise("command %s wants %zu or %zu parameters instead of %zu received", name,
                                       expected, second, received);
        return;
    case 3:
        if (received > expected)
            text_protocol_error::raise("command %s wants no more than %zu parameters instead of %zu received", name,
                                       expected, received);
        return;
    default:
        text_protocol_error::raise("invalid parameters of \"%s\" command because of unknown operation %u specified",
                                   name, static_cast<unsigned>(mode));
    }
}

std::string base_impl::make_request_id(uint32_t id[8])
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        id[i] = runtime::random::next_u32();
        char word[16];
        std::snprintf(word, sizeof word, i ? " %08" PRIx32 : "%08" PRIx32, id[i]);
        text += word;
    }
    return text;
}

void base_impl::parse_request_id(std::vector<std::string>::const_iterator& it, uint32_t id[8])
{
    for (int i = 0; i < 8; ++i, ++it)
        id[i] = runtime::parse_hex(runtime::lstr_t(*it));
}

}  // namespace network::proto::cmd::handler
