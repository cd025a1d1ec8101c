#include "proto/c2s/rights.hpp"

#include <cinttypes>

#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"

namespace rights {

namespace {
namespace logging = runtime::logging;
using ::exceptions_namespace::parse_exception;
}  // namespace

void read_token(const std::string& text, size_t& pos, std::string& out)
{
    if (pos >= text.size())
        parse_exception::raise("EOS before string detected");
    const size_t blank = text.find(' ', pos);
    const size_t end = blank == std::string::npos ? text.size() : blank;
    const size_t start = pos;
    pos = blank == std::string::npos ? text.size() : blank + 1;
    if (end == start)
        parse_exception::raise("empty quotted string");
    runtime::quote::dequote(runtime::lstr_t(text.data() + start, end - start), out);
}

uint64_t read_number(const std::string& text, size_t& pos)
{
    std::string token;
    read_token(text, pos, token);
    try {
        return runtime::numbers::parse(runtime::lstr_t(token), 0, typeid(uint64_t));
    } catch (const exceptions::impl::exception::shell& e) {
        parse_exception::raise_because(e, "unable to convert \"%s\" to number", token.c_str());
    }
}

void rights_t::from_text(const std::string& text)
{
    size_t pos = 0;
    const uint64_t count = read_number(text, pos);
    const auto h = logging::is_logged(logging::SS_RUNTIME, logging::LL_DEBUG2);
    if (h)
        logging::message(h, "Serialized rights number is %u", static_cast<unsigned>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t right = read_number(text, pos);
        const uint64_t value = read_number(text, pos);
        set(right, value);
        if (h) {
            const std::string name = "#" + std::to_string(right);
            logging::message(h, "  right %-*s -> %s", 35, name.c_str(), value ? "ON" : "OFF");
        }
    }
    if (pos != text.size())
        parse_exception::raise("not at EOS after all");
}

void rights_t::set(uint64_t right, uint64_t value)
{
    const auto [it, inserted] = values_.emplace(right, value);
    if (inserted || it->second == value)
        return;
    if (auto h = logging::is_logged(logging::SS_RUNTIME, logging::LL_WARNING))
        logging::message(h, "Something went wrong because of duplicate right #%lu, now it is #%lu but was #%lu",
                         static_cast<unsigned long>(static_cast<uint32_t>(right)),
                         static_cast<unsigned long>(static_cast<uint32_t>(value)),
                         static_cast<unsigned long>(static_cast<uint32_t>(it->second)));
    it->second = value;
}

}  // namespace rights

namespace network::proto {

std::vector<sh_certificate_t> certificate_list_from_text(runtime::lstr_t text)
{
    std::vector<sh_certificate_t> list;
    while (true) {
        runtime::lstr_t piece = text.cut(runtime::lstr_t("\n\n", 2), false);
        piece = piece.trim();
        if (piece.empty())
            return list;
        auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
        certificate->from_pem(piece.to_string());
        list.push_back(std::move(certificate));
    }
}

}  // namespace network::proto
