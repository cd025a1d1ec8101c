#include "frame/rules/rule_scanner.hpp"

#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using tok = cf_rule_token_t;

constexpr struct {
    const char* text;
    tok kind;
} keywords[] = {
    {"protocol", tok::protocol},
    {"sni_host", tok::sni_host},
    {"sni_category", tok::sni_category},
    {"url_host", tok::url_host},
    {"url_category", tok::url_category},
    {"threat_category", tok::threat_category},
    {"user", tok::user},
    {"src_ip", tok::src_ip},
    {"total_spam_score", tok::total_spam_score},
    {"proc", tok::proc},
    {"direction", tok::direction},
    {"divert", tok::divert},
    {"content_type", tok::content_type},
    {"smtp_mail_from", tok::smtp_mail_from},
    {"smtp_rcpt_to", tok::smtp_rcpt_to},
    {"header", tok::header},
    {"body", tok::body},
    {"url", tok::url},
    {"http", tok::http},
    {"smtp", tok::smtp},
    {"pop3", tok::pop3},
    {"imap", tok::imap},
    {"ftp", tok::ftp},
    {"body_part_header", tok::body_part_header},
    {"attachment_name", tok::attachment_name},
    {"dst_address", tok::dst_address},
    {"not", tok::not_word},
    {"match", tok::match},
    {"all", tok::all},
    {"in", tok::in},
    {"gt", tok::gt},
    {"lt", tok::lt},
    {"dnsxl", tok::dnsxl},
    {"mask", tok::mask},
    {"file", tok::file},
    {"request", tok::request},
    {"response", tok::response},
    {"input", tok::input},
    {"output", tok::output},
    {"forward", tok::forward},
    {"reject", tok::reject},
    {"discard", tok::discard},
    {"temp_fail", tok::temp_fail},
    {"repack", tok::repack},
    {"pass", tok::pass},
    {"block", tok::block},
    {"as", tok::as},
    {"_match", tok::match_ref},
    {"black_list", tok::black_list},
    {"set", tok::set},
    {"unwrap_ssl", tok::unwrap_ssl},
    {"true", tok::true_word},
    {"false", tok::false_word},
    {"http_templates_dir", tok::http_templates_dir},
    {"mail_templates_dir", tok::mail_templates_dir},
    {"add_header", tok::add_header},
    {"change_header", tok::change_header},
    {"_value", tok::value_ref},
    {"ask", tok::ask},
    {"infection_source", tok::infection_source},
    {"not_recommended", tok::not_recommended},
    {"adult_content", tok::adult_content},
    {"violence", tok::violence},
    {"weapons", tok::weapons},
    {"gambling", tok::gambling},
    {"drugs", tok::drugs},
    {"obscene_language", tok::obscene_language},
    {"chats", tok::chats},
    {"terrorism", tok::terrorism},
    {"free_email", tok::free_email},
    {"social_networks", tok::social_networks},
    {"copyright_notice", tok::owners_notice},
    {"owners_notice", tok::owners_notice},
    {"online_games", tok::online_games},
    {"anonymizers", tok::anonymizers},
    {"cryptocurrency_mining_pools", tok::cryptocurrency_mining_pools},
    {"jobs", tok::jobs},
    {"known_virus", tok::known_virus},
    {"virus_modification", tok::virus_modification},
    {"unknown_virus", tok::unknown_virus},
    {"adware", tok::adware},
    {"dialer", tok::dialer},
    {"joke", tok::joke},
    {"riskware", tok::riskware},
    {"hacktool", tok::hacktool},
};

// Lower-case spellings to kinds: every keyword as written, then its form
// without underscores where that spells no keyword already ("_match"
// without its underscore is the keyword "match").
class keyword_table_t {
public:
    keyword_table_t()
    {
        for (const auto& k : keywords)
            map_.emplace(k.text, k.kind);
        bare_.reserve(std::size(keywords));  // no reallocation: the map views these strings
        for (const auto& k : keywords) {
            std::string bare;
            for (const char* c = k.text; *c; ++c)
                if (*c != '_')
                    bare += *c;
            if (bare == k.text)
                continue;
            bare_.push_back(std::move(bare));
            map_.emplace(bare_.back(), k.kind);  // keeps an existing spelling
        }
        for (const auto& entry : map_)
            longest_ = std::max(longest_, entry.first.size());
    }

    tok find(std::string_view word) const
    {
        if (word.size() > longest_)
            return tok::identifier;
        char lower[64];
        for (size_t i = 0; i < word.size(); ++i) {
            const char c = word[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const auto found = map_.find(std::string_view(lower, word.size()));
        return found == map_.end() ? tok::identifier : found->second;
    }

private:
    std::vector<std::string> bare_;  // owns the keys of the forms without underscores
    std::unordered_map<std::string_view, tok> map_;
    size_t longest_ = 0;
};

const keyword_table_t& keyword_table()
{
    static const keyword_table_t table;
    return table;
}

enum : uint8_t {
    c_blank = 1,
    c_id_start = 2,  // letter or "_"
    c_id_char = 4,   // letter, digit, "_", ".", "@"
    c_digit = 8,
    c_hex = 16,
};

struct char_classes_t {
    std::array<uint8_t, 256> flags{};
    std::array<tok, 256> punctuation{};  // end where the byte is no punctuation

    constexpr char_classes_t()
    {
        for (unsigned c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            uint8_t f = 0;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                f |= c_blank;
            if (letter || c == '_')
                f |= c_id_start;
            if (letter || digit || c == '_' || c == '.' || c == '@')
                f |= c_id_char;
            if (digit)
                f |= c_digit;
            if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                f |= c_hex;
            flags[c] = f;
            punctuation[c] = tok::end;
        }
        punctuation[','] = tok::comma;
        punctuation[':'] = tok::colon;
        punctuation[';'] = tok::semicolon;
        punctuation['='] = tok::equals;
        punctuation['('] = tok::open_paren;
        punctuation[')'] = tok::close_paren;
        punctuation['+'] = tok::plus;
        punctuation['{'] = tok::open_brace;
        punctuation['}'] = tok::close_brace;
    }
};

constexpr char_classes_t classes;

inline bool is(const char* p, uint8_t flag) { return classes.flags[static_cast<unsigned char>(*p)] & flag; }

[[noreturn]] void invalid_token(char c)
{
    throw_system_error(zv::make_error_code(zv::EC_INVALID_OPTION_VALUE), std::string("invalid token: \"") + c + "\"");
}

const char* skip(const char* p, const char* end, uint8_t flag)
{
    while (p < end && is(p, flag))
        ++p;
    return p;
}

// End of four runs of decimal digits joined by "." starting at p; null when
// there is none.
const char* ipv4_end(const char* p, const char* end)
{
    for (int run = 0; run < 4; ++run) {
        if (run > 0) {
            if (p == end || *p != '.')
                return nullptr;
            ++p;
        }
        const char* digits_end = skip(p, end, c_digit);
        if (digits_end == p)
            return nullptr;
        p = digits_end;
    }
    return p;
}

// Length of the longest address token at p, 0 when none. Runs of hex digits
// are joined by ":": eight runs; six or seven runs, ":" and an IPv4 address;
// or one "::" with at most eight runs around it, at most seven before a
// closing IPv4 address, at most seven before the "::". A plain IPv4 address
// is the form with no runs. Run lengths and values are not checked here.
size_t address_length(const char* p, const char* end)
{
    const char* best = nullptr;
    auto offer = [&](const char* e) {
        if (e + 1 < end && *e == '/' && is(e + 1, c_digit))
            e = skip(e + 1, end, c_digit);
        if (!best || e > best)
            best = e;
    };
    int before = 0, after = 0;  // runs before and after the "::"
    bool gap = false;
    const char* q = p;
    if (end - q >= 2 && q[0] == ':' && q[1] == ':') {
        gap = true;
        q += 2;
        offer(q);
    }
    for (;;) {
        if (const char* v4 = ipv4_end(q, end)) {
            const bool fits = gap ? before + after <= 7 : before == 0 || before == 6 || before == 7;
            if (fits)
                offer(v4);
        }
        const char* run_end = skip(q, end, c_hex);
        if (run_end == q)
            break;
        ++(gap ? after : before);
        if (before + after > 8)
            break;
        q = run_end;
        if (gap || before == 8)
            offer(q);
        if (end - q >= 2 && q[0] == ':' && q[1] == ':') {
            if (gap || before > 7)
                break;
            gap = true;
            q += 2;
            offer(q);
            continue;
        }
        if (end - q >= 2 && q[0] == ':' && is(q + 1, c_hex)) {
            ++q;
            continue;
        }
        break;
    }
    return best ? static_cast<size_t>(best - p) : 0;
}

// "0", "0." and up to two digits; "1", "1." and up to two zeros.
size_t number_length(const char* p, const char* end)
{
    if (*p != '0' && *p != '1')
        return 0;
    const char* q = p + 1;
    if (q == end || *q != '.')
        return 1;
    ++q;
    for (int i = 0; i < 2 && q < end && (*p == '0' ? is(q, c_digit) : *q == '0'); ++i)
        ++q;
    return static_cast<size_t>(q - p);
}

// A quoted string at p (its opening quote): the longest one, so a doubled
// quote continues it unless nothing closes it later on the line; 0 when
// there is none.
size_t quoted_length(const char* p, const char* end)
{
    const char quote = *p;
    const char* last_close = nullptr;
    for (const char* q = p + 1; q < end; ++q) {
        if (*q == '\n' || *q == '\r')
            break;
        if (*q != quote)
            continue;
        last_close = q + 1;
        if (q + 1 < end && q[1] == quote) {
            ++q;
            continue;
        }
        return static_cast<size_t>(q + 1 - p);
    }
    return last_close ? static_cast<size_t>(last_close - p) : 0;
}

}  // namespace

void cf_rule_scan(const char* begin, const char* end, const cf_rule_emit_t& emit)
{
    const keyword_table_t& words = keyword_table();
    const char* p = begin;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const uint8_t flags = classes.flags[c];
        if (flags & c_blank) {
            const char* q = skip(p + 1, end, c_blank);
            emit(tok::blank, p, q);
            p = q;
            continue;
        }
        if (const tok kind = classes.punctuation[c]; kind != tok::end) {
            const size_t length = c == ':' ? address_length(p, end) : 0;
            if (length) {
                emit(tok::address, p, p + length);
                p += length;
            } else {
                emit(kind, p, p + 1);
                ++p;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            const size_t length = quoted_length(p, end);
            if (!length)
                invalid_token(*p);
            emit(tok::quoted, p, p + length);
            p += length;
            continue;
        }
        const size_t word = flags & c_id_start ? static_cast<size_t>(skip(p + 1, end, c_id_char) - p) : 0;
        // A word may also start an IPv6 address when it begins with a run of
        // hex digits followed by ":".
        size_t address = 0;
        if (flags & c_hex) {
            const char* run_end = skip(p, end, c_hex);
            if (flags & c_digit || (run_end < end && *run_end == ':'))
                address = address_length(p, end);
        }
        const size_t number = flags & c_digit ? number_length(p, end) : 0;
        if (address > word && address > number) {
            emit(tok::address, p, p + address);
            p += address;
        } else if (word) {
            emit(words.find(std::string_view(p, word)), p, p + word);
            p += word;
        } else if (number) {
            emit(tok::number, p, p + number);
            p += number;
        } else {
            invalid_token(*p);
        }
    }
    emit(tok::end, nullptr, nullptr);
}
