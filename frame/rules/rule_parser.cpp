#include "frame/rules/rule_parser.hpp"

#include "frame/rules/rule_scanner.hpp"
#include "frame/values/message_values.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace {

using tok = cf_rule_token_t;
using zv::RuleCondition;

// What a list item of a condition is made of.
enum class item_t : uint8_t { none, quoted, protocol, category, threat, address };

// One row per field word and operator: the operator word ("in", "match",
// "all" before "match", "gt", "lt"; for direction and divert the value word
// itself), the list items, and the members set from a list (and from the
// file form), a lookup and a DNSxL list; 0 where that form is refused.
struct condition_form_t {
    tok field;
    tok op;
    item_t item;
    int list;
    int lookup;
    int dnsxl;
};

constexpr condition_form_t condition_forms[] = {
    {tok::protocol, tok::in, item_t::protocol, RuleCondition::kProtocolInListFieldNumber, 0, 0},
    {tok::sni_host, tok::in, item_t::quoted, RuleCondition::kSniHostInListFieldNumber,
     RuleCondition::kSniHostLookupFieldNumber, 0},
    {tok::sni_category, tok::in, item_t::category, RuleCondition::kSniCategoryInListFieldNumber,
     RuleCondition::kSniCategoryLookupFieldNumber, 0},
    {tok::url_host, tok::in, item_t::quoted, RuleCondition::kUrlHostInListFieldNumber,
     RuleCondition::kUrlHostLookupFieldNumber, RuleCondition::kUrlHostDnsxlInListFieldNumber},
    {tok::url_category, tok::in, item_t::category, RuleCondition::kUrlCategoryInListFieldNumber,
     RuleCondition::kUrlCategoryLookupFieldNumber, 0},
    {tok::threat_category, tok::in, item_t::threat, RuleCondition::kThreatCategoryInListFieldNumber,
     RuleCondition::kThreatCategoryLookupFieldNumber, 0},
    {tok::user, tok::in, item_t::quoted, RuleCondition::kUserInListFieldNumber, RuleCondition::kUserLookupFieldNumber,
     0},
    {tok::src_ip, tok::in, item_t::address, RuleCondition::kSrcIpInListFieldNumber,
     RuleCondition::kSrcIpLookupFieldNumber, RuleCondition::kSrcIpDnsxlInListFieldNumber},
    {tok::proc, tok::in, item_t::quoted, RuleCondition::kProcInListFieldNumber, RuleCondition::kProcLookupFieldNumber,
     0},
    {tok::content_type, tok::in, item_t::quoted, RuleCondition::kContentTypeInListFieldNumber,
     RuleCondition::kContentTypeLookupFieldNumber, 0},
    {tok::smtp_mail_from, tok::match, item_t::quoted, RuleCondition::kSmtpMailFromMatchFieldNumber, 0, 0},
    {tok::smtp_rcpt_to, tok::match, item_t::quoted, RuleCondition::kSmtpRcptToMatchFieldNumber, 0, 0},
    {tok::smtp_rcpt_to, tok::all, item_t::quoted, RuleCondition::kSmtpRcptToAllMatchFieldNumber, 0, 0},
    {tok::header, tok::match, item_t::quoted, RuleCondition::kHeaderMatchFieldNumber, 0, 0},
    {tok::body, tok::match, item_t::quoted, RuleCondition::kBodyMatchFieldNumber, 0, 0},
    {tok::body_part_header, tok::match, item_t::quoted, RuleCondition::kBodyPartHeaderMatchFieldNumber, 0, 0},
    {tok::attachment_name, tok::match, item_t::quoted, RuleCondition::kAttachmentNameMatchFieldNumber, 0, 0},
    {tok::url, tok::match, item_t::quoted, RuleCondition::kUrlMatchListFieldNumber,
     RuleCondition::kUrlMatchLookupFieldNumber, 0},
    {tok::total_spam_score, tok::gt, item_t::none, RuleCondition::kTotalSpamScoreGtFieldNumber, 0, 0},
    {tok::total_spam_score, tok::lt, item_t::none, RuleCondition::kTotalSpamScoreLtFieldNumber, 0, 0},
    {tok::direction, tok::request, item_t::none, RuleCondition::kDirectionFieldNumber, 0, 0},
    {tok::direction, tok::response, item_t::none, RuleCondition::kDirectionFieldNumber, 0, 0},
    {tok::divert, tok::input, item_t::none, RuleCondition::kDivertFieldNumber, 0, 0},
    {tok::divert, tok::output, item_t::none, RuleCondition::kDivertFieldNumber, 0, 0},
    {tok::divert, tok::forward, item_t::none, RuleCondition::kDivertFieldNumber, 0, 0},
};

// "(proc, <kind>) match": the member set from a pair list and from a lookup.
constexpr struct {
    tok kind;
    int list;
    int lookup;
} pair_forms[] = {
    {tok::dst_address, RuleCondition::kConnectionMatchByIpFieldNumber,
     RuleCondition::kConnectionMatchByIpLookupFieldNumber},
    {tok::sni_host, RuleCondition::kConnectionMatchBySniHostFieldNumber,
     RuleCondition::kConnectionMatchBySniHostLookupFieldNumber},
    {tok::url, RuleCondition::kConnectionMatchByUrlFieldNumber, RuleCondition::kConnectionMatchByUrlLookupFieldNumber},
};

// Token words to enum numbers: protocols, categories, threat types, and the
// direction and divert words.
struct word_value_t {
    tok word;
    int value;
};

constexpr word_value_t protocol_words[] = {
    {tok::http, zv::HTTP}, {tok::smtp, zv::SMTP}, {tok::pop3, zv::POP3}, {tok::imap, zv::IMAP}, {tok::ftp, zv::FTP},
};

constexpr word_value_t category_words[] = {
    {tok::infection_source, zv::UC_INFECTION_SOURCE},
    {tok::not_recommended, zv::UC_NOT_RECOMMENDED},
    {tok::adult_content, zv::UC_ADULT_CONTENT},
    {tok::violence, zv::UC_VIOLENCE},
    {tok::weapons, zv::UC_WEAPONS},
    {tok::gambling, zv::UC_GAMBLING},
    {tok::drugs, zv::UC_DRUGS},
    {tok::obscene_language, zv::UC_OBSCENE_LANGUAGE},
    {tok::chats, zv::UC_CHATS},
    {tok::terrorism, zv::UC_TERRORISM},
    {tok::free_email, zv::UC_FREE_EMAIL},
    {tok::social_networks, zv::UC_SOCIAL_NETWORKS},
    {tok::owners_notice, zv::UC_OWNERS_NOTICE},
    {tok::online_games, zv::UC_ONLINE_GAMES},
    {tok::anonymizers, zv::UC_ANONYMIZERS},
    {tok::cryptocurrency_mining_pools, zv::UC_CRYPTOCURRENCY_MINING_POOLS},
    {tok::jobs, zv::UC_JOBS},
};

constexpr word_value_t threat_words[] = {
    {tok::known_virus, zv::KV_KNOWN_VIRUS}, {tok::virus_modification, zv::KV_VIRUS_MODIFICATION},
    {tok::unknown_virus, zv::KV_UNKNOWN_VIRUS}, {tok::adware, zv::KV_ADWARE},
    {tok::dialer, zv::KV_DIALER}, {tok::joke, zv::KV_JOKE},
    {tok::riskware, zv::KV_RISKWARE}, {tok::hacktool, zv::KV_HACKTOOL},
};

constexpr word_value_t enum_words[] = {
    {tok::request, zv::D_REQUEST}, {tok::response, zv::D_RESPONSE}, {tok::input, zv::D_INPUT},
    {tok::output, zv::D_OUTPUT},   {tok::forward, zv::D_FORWARD},
};

template <size_t N>
std::optional<int> word_value(const word_value_t (&table)[N], tok word)
{
    for (const word_value_t& entry : table)
        if (entry.word == word)
            return entry.value;
    return std::nullopt;
}

bool is_field_word(tok kind)
{
    for (const condition_form_t& form : condition_forms)
        if (form.field == kind)
            return true;
    return false;
}

[[noreturn]] void syntax_error(const char* begin, const char* end)
{
    throw_system_error(zv::make_error_code(zv::EC_INVALID_OPTION_VALUE),
                       "syntax error: \"" + std::string(begin, end) + "\"");
}

// A dotted IPv4 address as a number, first byte most significant.
uint32_t dotted_ipv4(const std::string& text)
{
    in_addr address;
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw_system_error(errno_code(EINVAL), "\"" + text + "\"");
    return ntohl(address.s_addr);
}

// The automaton of the rule grammar and the rule being built. One step per
// token; values are taken over from the previous token when the token after
// them arrives.
class rule_parser_t {
public:
    explicit rule_parser_t(zv::RuleSet& set) : set_(set) {}

    void step(tok kind, const char* begin, const char* end)
    {
        if (kind == tok::end) {
            finish();
            return;
        }
        if (!advance(kind))
            syntax_error(begin, end);
        previous_ = kind;
        previous_begin_ = begin;
        previous_end_ = end;
    }

private:
    // The states of each clause group are consecutive, the groups in the
    // order of advance's table, which names each by its last state.
    enum class st : uint8_t {
        // between rules
        start,
        lead_blank,
        after_action,
        after_action_blank,
        after_semicolon,
        after_semicolon_blank,
        action_comma,
        action_comma_blank,
        colon,
        colon_blank,
        // simple conditions
        field,
        field_blank,
        not_word,
        all,
        all_blank,
        score_op,
        score_op_blank,
        op,
        op_blank,
        list,
        list_blank,
        item,
        item_blank,
        list_comma,
        list_comma_blank,
        file,
        file_blank,
        file_open,
        file_open_blank,
        file_name,
        file_name_blank,
        dnsxl,
        dnsxl_list,
        dnsxl_list_blank,
        zone,
        zone_blank,
        dnsxl_colon,
        dnsxl_colon_blank,
        dnsxl_mask,
        dnsxl_mask_blank,
        dnsxl_address,
        dnsxl_item_blank,
        dnsxl_comma,
        dnsxl_comma_blank,
        // pair conditions
        pair_open,
        pair_open_blank,
        pair_proc,
        pair_proc_blank,
        pair_comma,
        pair_comma_blank,
        pair_kind,
        pair_kind_blank,
        pair_close,
        pair_close_blank,
        pair_not,
        pair_match,
        pair_match_blank,
        pairs,
        pairs_blank,
        pair,
        pair_blank,
        pair_first,
        pair_first_blank,
        pair_middle,
        pair_middle_blank,
        pair_second,
        pair_second_blank,
        pair_end,
        pair_end_blank,
        pairs_comma,
        pairs_comma_blank,
        // end of a condition
        value_end,
        condition_blank,
        condition_comma,
        condition_comma_blank,
        // actions
        tail,
        described,
        described_blank,
        description,
        repack_as,
        repack_as_blank,
        block,
        block_blank,
        block_as,
        block_as_blank,
        set_word,
        set_blank,
        unwrap,
        unwrap_blank,
        unwrap_eq,
        unwrap_eq_blank,
        dir,
        dir_blank,
        dir_eq,
        dir_eq_blank,
        dir_value,
        header,
        header_blank,
        header_open,
        header_open_blank,
        header_name,
        header_name_blank,
        header_comma,
        header_comma_blank,
        header_value,
        header_value_blank,
        component,
        component_blank,
        component_plus,
        component_plus_blank,
    };

    // How the value of the condition being read was written.
    enum class form_t : uint8_t { list, file, lookup, dnsxl, pairs, pair_lookup, score, word };

    enum class action_t : uint8_t {
        block_as_match,
        block_as_blacklist,
        reject,
        tempfail,
        repack,
        repack_as_match,
        discard,
        pass,
        ask,
        unwrap_ssl,
        http_templates_dir,
        mail_templates_dir,
        add_header,
        change_header,
    };

    bool go(st next)
    {
        state_ = next;
        return true;
    }

    std::string previous_value() const { return cf_rule_unquote(previous_begin_, previous_end_); }

    bool advance(tok kind);
    // The clause groups of advance, one per run of states in `st`.
    bool between_rules(tok kind);
    bool simple_condition(tok kind);
    bool in_value(tok kind);
    bool list_value(tok kind);
    bool file_value(tok kind);
    bool dnsxl_value(tok kind);
    bool pair_condition(tok kind);
    bool pair_list(tok kind);
    bool condition_end(tok kind);
    bool action(tok kind);
    bool set_action(tok kind);
    bool header_action(tok kind);
    bool rule_start(tok kind);
    bool condition_start(tok kind);
    bool action_start(tok kind);
    bool is_item(tok kind) const;
    bool action_done(tok kind);

    void take_item();
    void take_dnsxl_address();
    void take_component();
    void complete_condition();
    void complete_action();
    void copy_last_rule();
    void finish();

    zv::RuleSet& set_;
    st state_ = st::start;
    tok previous_ = tok::end;
    const char* previous_begin_ = nullptr;
    const char* previous_end_ = nullptr;

    zv::Rule* current_ = nullptr;
    bool negation_ = false;
    tok field_ = tok::end;
    const condition_form_t* form_row_ = nullptr;
    int pair_list_ = 0, pair_lookup_ = 0;
    form_t form_ = form_t::list;

    zv::StringList strings_;
    zv::ProtocolList protocols_;
    zv::UrlCategoryList categories_;
    zv::VirusTypeList threats_;
    zv::IPNetworkList networks_;
    zv::IPAddressList addresses_;
    zv::DNSxLList dnsxl_;
    bool dnsxl_mask_form_ = false;
    zv::StringPairList pairs_;
    std::string list_file_;

    action_t action_ = action_t::pass;
    bool unwrap_value_ = false;
    std::string description_, directory_, header_name_, header_value_;
    google::protobuf::RepeatedPtrField<zv::RuleActionChangeHeader_Value> components_;
};

bool rule_parser_t::rule_start(tok kind)
{
    if (kind == tok::colon)
        return go(st::colon);
    return action_start(kind) || condition_start(kind);
}

bool rule_parser_t::condition_start(tok kind)
{
    if (kind == tok::open_paren)
        return go(st::pair_open);
    if (!is_field_word(kind))
        return false;
    field_ = kind;
    return go(st::field);
}

bool rule_parser_t::action_start(tok kind)
{
    switch (kind) {
    case tok::reject: action_ = action_t::reject; return go(st::described);
    case tok::temp_fail: action_ = action_t::tempfail; return go(st::described);
    case tok::repack: action_ = action_t::repack; return go(st::described);
    case tok::discard: action_ = action_t::discard; return go(st::tail);
    case tok::pass: action_ = action_t::pass; return go(st::tail);
    case tok::ask: action_ = action_t::ask; return go(st::tail);
    case tok::block: return go(st::block);
    case tok::set: return go(st::set_word);
    case tok::add_header: action_ = action_t::add_header; return go(st::header);
    case tok::change_header: action_ = action_t::change_header; return go(st::header);
    default: return false;
    }
}

bool rule_parser_t::is_item(tok kind) const
{
    switch (form_row_->item) {
    case item_t::quoted: return kind == tok::quoted;
    case item_t::protocol: return word_value(protocol_words, kind).has_value();
    case item_t::category: return word_value(category_words, kind).has_value();
    case item_t::threat: return word_value(threat_words, kind).has_value();
    case item_t::address: return kind == tok::address;
    case item_t::none: break;
    }
    return false;
}

// The token after a complete action: the action is completed, then the
// token is read as after any action.
bool rule_parser_t::action_done(tok kind)
{
    const bool blank_before = state_ == st::described_blank;
    complete_action();
    state_ = blank_before ? st::after_action_blank : st::after_action;
    return advance(kind);
}

// One step of the automaton: the clause group that holds the current state
// reads the token. Each group is named by its last state.
bool rule_parser_t::advance(tok kind)
{
    struct group_t {
        st last;
        bool (rule_parser_t::*read)(tok);
    };
    static constexpr group_t groups[] = {
        {st::colon_blank, &rule_parser_t::between_rules},
        {st::score_op_blank, &rule_parser_t::simple_condition},
        {st::op_blank, &rule_parser_t::in_value},
        {st::list_comma_blank, &rule_parser_t::list_value},
        {st::file_name_blank, &rule_parser_t::file_value},
        {st::dnsxl_comma_blank, &rule_parser_t::dnsxl_value},
        {st::pair_match_blank, &rule_parser_t::pair_condition},
        {st::pairs_comma_blank, &rule_parser_t::pair_list},
        {st::condition_comma_blank, &rule_parser_t::condition_end},
        {st::block_as_blank, &rule_parser_t::action},
        {st::dir_value, &rule_parser_t::set_action},
        {st::component_plus_blank, &rule_parser_t::header_action},
    };
    for (const group_t& group : groups)
        if (state_ <= group.last)
            return (this->*group.read)(kind);
    return false;
}

// Between rules: blanks, ";" after an action, "," before a further action of
// the same conditions, ":" before the action.
bool rule_parser_t::between_rules(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::start:
        if (blank)
            return go(st::lead_blank);
        return rule_start(kind);
    case st::lead_blank:
        return rule_start(kind);
    case st::after_action:
        if (blank)
            return go(st::after_action_blank);
        [[fallthrough]];
    case st::after_action_blank:
        if (kind == tok::semicolon)
            return go(st::after_semicolon);
        if (kind == tok::comma)
            return go(st::action_comma);
        return rule_start(kind);
    case st::after_semicolon:
        if (blank)
            return go(st::after_semicolon_blank);
        [[fallthrough]];
    case st::after_semicolon_blank:
        if (kind == tok::semicolon)
            return go(st::after_semicolon);
        return rule_start(kind);
    case st::action_comma:
        if (blank) {
            copy_last_rule();
            return go(st::action_comma_blank);
        }
        if (!action_start(kind))
            return false;
        copy_last_rule();
        return true;
    case st::action_comma_blank:
        return action_start(kind);
    case st::colon:
        if (blank)
            return go(st::colon_blank);
        [[fallthrough]];
    case st::colon_blank:
        return action_start(kind);
    default: break;
    }
    return false;
}

// Simple conditions: field blank {not blank} operator value.
bool rule_parser_t::simple_condition(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::field:
        return blank && go(st::field_blank);
    case st::field_blank:
        if (kind == tok::not_word) {
            negation_ = !negation_;
            return go(st::not_word);
        }
        for (const condition_form_t& row : condition_forms) {
            if (row.field != field_ || row.op != kind)
                continue;
            form_row_ = &row;
            switch (kind) {
            case tok::in:
            case tok::match: return go(st::op);
            case tok::all: return go(st::all);
            case tok::gt:
            case tok::lt: return go(st::score_op);
            default: form_ = form_t::word; return go(st::value_end);
            }
        }
        return false;
    case st::not_word:
        return blank && go(st::field_blank);
    case st::all:
        return blank && go(st::all_blank);
    case st::all_blank:
        return kind == tok::match && go(st::op);
    case st::score_op:
        return blank && go(st::score_op_blank);
    case st::score_op_blank:
        if (kind != tok::number)
            return false;
        form_ = form_t::score;
        return go(st::value_end);
    default: break;
    }
    return false;
}

// In-values: [blank] list, or blank and a file list, a lookup or a DNSxL list.
bool rule_parser_t::in_value(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::op:
        if (blank)
            return go(st::op_blank);
        if (kind != tok::open_paren)
            return false;
        form_ = form_t::list;
        return go(st::list);
    case st::op_blank:
        switch (kind) {
        case tok::open_paren: form_ = form_t::list; return go(st::list);
        case tok::file: form_ = form_t::file; return go(st::file);
        case tok::quoted:
        case tok::identifier:
            if (!form_row_->lookup)
                return false;
            form_ = form_t::lookup;
            return go(st::value_end);
        case tok::dnsxl:
            if (!form_row_->dnsxl)
                return false;
            form_ = form_t::dnsxl;
            return go(st::dnsxl);
        default: return false;
        }
    default: break;
    }
    return false;
}

// A list: "(" [item {"," item}] ")".
bool rule_parser_t::list_value(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::list:
        if (blank)
            return go(st::list_blank);
        [[fallthrough]];
    case st::list_blank:
        if (kind == tok::close_paren)
            return go(st::value_end);
        return is_item(kind) && go(st::item);
    case st::item:
        if (blank || kind == tok::comma || kind == tok::close_paren)
            take_item();
        if (blank)
            return go(st::item_blank);
        [[fallthrough]];
    case st::item_blank:
        if (kind == tok::comma)
            return go(st::list_comma);
        return kind == tok::close_paren && go(st::value_end);
    case st::list_comma:
        if (blank)
            return go(st::list_comma_blank);
        [[fallthrough]];
    case st::list_comma_blank:
        return is_item(kind) && go(st::item);
    default: break;
    }
    return false;
}

// A file list: file "(" "name" ")".
bool rule_parser_t::file_value(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::file:
        if (blank)
            return go(st::file_blank);
        [[fallthrough]];
    case st::file_blank:
        return kind == tok::open_paren && go(st::file_open);
    case st::file_open:
        if (blank)
            return go(st::file_open_blank);
        [[fallthrough]];
    case st::file_open_blank:
        return kind == tok::quoted && go(st::file_name);
    case st::file_name:
        if (blank || kind == tok::close_paren)
            list_file_ = previous_value();
        if (blank)
            return go(st::file_name_blank);
        [[fallthrough]];
    case st::file_name_blank:
        return kind == tok::close_paren && go(st::value_end);
    default: break;
    }
    return false;
}

// A DNSxL list: dnsxl, at once "(", then zones "zone" [":" [mask] address]
// separated by ",", and ")".
bool rule_parser_t::dnsxl_value(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::dnsxl:
        return kind == tok::open_paren && go(st::dnsxl_list);
    case st::dnsxl_list:
        if (blank)
            return go(st::dnsxl_list_blank);
        [[fallthrough]];
    case st::dnsxl_list_blank:
        if (kind == tok::close_paren)
            return go(st::value_end);
        return kind == tok::quoted && go(st::zone);
    case st::zone:
        if (blank || kind == tok::colon || kind == tok::comma || kind == tok::close_paren) {
            zv::DNSxL* item = dnsxl_.add_item();
            item->set_zone(previous_value());
            item->set_mask(0);
            item->set_value(0);
        }
        if (blank)
            return go(st::zone_blank);
        [[fallthrough]];
    case st::zone_blank:
        if (kind == tok::colon)
            return go(st::dnsxl_colon);
        [[fallthrough]];
    case st::dnsxl_item_blank:
        if (kind == tok::comma)
            return go(st::dnsxl_comma);
        return kind == tok::close_paren && go(st::value_end);
    case st::dnsxl_colon:
        if (blank)
            return go(st::dnsxl_colon_blank);
        [[fallthrough]];
    case st::dnsxl_colon_blank:
        if (kind == tok::mask)
            return go(st::dnsxl_mask);
        dnsxl_mask_form_ = false;
        return kind == tok::address && go(st::dnsxl_address);
    case st::dnsxl_mask:
        return blank && go(st::dnsxl_mask_blank);
    case st::dnsxl_mask_blank:
        dnsxl_mask_form_ = true;
        return kind == tok::address && go(st::dnsxl_address);
    case st::dnsxl_address:
        if (blank || kind == tok::comma || kind == tok::close_paren)
            take_dnsxl_address();
        if (blank)
            return go(st::dnsxl_item_blank);
        if (kind == tok::comma)
            return go(st::dnsxl_comma);
        return kind == tok::close_paren && go(st::value_end);
    case st::dnsxl_comma:
        if (blank)
            return go(st::dnsxl_comma_blank);
        [[fallthrough]];
    case st::dnsxl_comma_blank:
        return kind == tok::quoted && go(st::zone);
    default: break;
    }
    return false;
}

// Pair conditions: "(" proc "," kind ")" {not} match (pair list | lookup).
bool rule_parser_t::pair_condition(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::pair_open:
        if (blank)
            return go(st::pair_open_blank);
        [[fallthrough]];
    case st::pair_open_blank:
        return kind == tok::proc && go(st::pair_proc);
    case st::pair_proc:
        if (blank)
            return go(st::pair_proc_blank);
        [[fallthrough]];
    case st::pair_proc_blank:
        return kind == tok::comma && go(st::pair_comma);
    case st::pair_comma:
        if (blank)
            return go(st::pair_comma_blank);
        [[fallthrough]];
    case st::pair_comma_blank:
        for (const auto& row : pair_forms) {
            if (row.kind != kind)
                continue;
            pair_list_ = row.list;
            pair_lookup_ = row.lookup;
            return go(st::pair_kind);
        }
        return false;
    case st::pair_kind:
        if (blank)
            return go(st::pair_kind_blank);
        [[fallthrough]];
    case st::pair_kind_blank:
        return kind == tok::close_paren && go(st::pair_close);
    case st::pair_close:
        if (blank)
            return go(st::pair_close_blank);
        [[fallthrough]];
    case st::pair_close_blank:
        if (kind == tok::not_word) {
            negation_ = !negation_;
            return go(st::pair_not);
        }
        return kind == tok::match && go(st::pair_match);
    case st::pair_not:
        return blank && go(st::pair_close_blank);
    case st::pair_match:
        if (blank)
            return go(st::pair_match_blank);
        [[fallthrough]];
    case st::pair_match_blank:
        if (kind == tok::open_paren) {
            form_ = form_t::pairs;
            return go(st::pairs);
        }
        if (kind != tok::quoted && kind != tok::identifier)
            return false;
        form_ = form_t::pair_lookup;
        return go(st::value_end);
    default: break;
    }
    return false;
}

// A pair list: "(" [pair {"," pair}] ")", each pair {"first", "second"}.
bool rule_parser_t::pair_list(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::pairs:
        if (blank)
            return go(st::pairs_blank);
        [[fallthrough]];
    case st::pairs_blank:
        if (kind == tok::close_paren)
            return go(st::value_end);
        return kind == tok::open_brace && go(st::pair);
    case st::pair:
        if (blank)
            return go(st::pair_blank);
        [[fallthrough]];
    case st::pair_blank:
        return kind == tok::quoted && go(st::pair_first);
    case st::pair_first:
        if (blank || kind == tok::comma)
            pairs_.add_item()->set_first(previous_value());
        if (blank)
            return go(st::pair_first_blank);
        [[fallthrough]];
    case st::pair_first_blank:
        return kind == tok::comma && go(st::pair_middle);
    case st::pair_middle:
        if (blank)
            return go(st::pair_middle_blank);
        [[fallthrough]];
    case st::pair_middle_blank:
        return kind == tok::quoted && go(st::pair_second);
    case st::pair_second:
        if (blank || kind == tok::close_brace)
            pairs_.mutable_item(pairs_.item_size() - 1)->set_second(previous_value());
        if (blank)
            return go(st::pair_second_blank);
        [[fallthrough]];
    case st::pair_second_blank:
        return kind == tok::close_brace && go(st::pair_end);
    case st::pair_end:
        if (blank)
            return go(st::pair_end_blank);
        [[fallthrough]];
    case st::pair_end_blank:
        if (kind == tok::comma)
            return go(st::pairs_comma);
        return kind == tok::close_paren && go(st::value_end);
    case st::pairs_comma:
        if (blank)
            return go(st::pairs_comma_blank);
        [[fallthrough]];
    case st::pairs_comma_blank:
        return kind == tok::open_brace && go(st::pair);
    default: break;
    }
    return false;
}

// After a condition's value: a blank, "," or ":" completes it.
bool rule_parser_t::condition_end(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::value_end:
        if (!blank && kind != tok::comma && kind != tok::colon)
            return false;
        complete_condition();
        if (blank)
            return go(st::condition_blank);
        [[fallthrough]];
    case st::condition_blank:
        if (kind == tok::comma)
            return go(st::condition_comma);
        return kind == tok::colon && go(st::colon);
    case st::condition_comma:
        if (blank)
            return go(st::condition_comma_blank);
        [[fallthrough]];
    case st::condition_comma_blank:
        return condition_start(kind);
    default: break;
    }
    return false;
}

// Actions: reject, tempfail and repack with an optional description (repack
// also "as _match"), block as _match or black_list, discard, pass and ask.
bool rule_parser_t::action(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::tail:
        return action_done(kind);
    case st::described:
        if (blank)
            return go(st::described_blank);
        return action_done(kind);
    case st::described_blank:
        if (kind == tok::quoted)
            return go(st::description);
        if (kind == tok::as && action_ == action_t::repack)
            return go(st::repack_as);
        return action_done(kind);
    case st::description:
        description_ = previous_value();
        return action_done(kind);
    case st::repack_as:
        return blank && go(st::repack_as_blank);
    case st::repack_as_blank:
        if (kind != tok::match_ref)
            return false;
        action_ = action_t::repack_as_match;
        return go(st::tail);
    case st::block:
        return blank && go(st::block_blank);
    case st::block_blank:
        return kind == tok::as && go(st::block_as);
    case st::block_as:
        return blank && go(st::block_as_blank);
    case st::block_as_blank:
        if (kind == tok::match_ref)
            action_ = action_t::block_as_match;
        else if (kind == tok::black_list)
            action_ = action_t::block_as_blacklist;
        else
            return false;
        return go(st::tail);
    default: break;
    }
    return false;
}

// set unwrap_ssl = true|false, set http_templates_dir = "dir" and
// set mail_templates_dir = "dir".
bool rule_parser_t::set_action(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::set_word:
        return blank && go(st::set_blank);
    case st::set_blank:
        switch (kind) {
        case tok::unwrap_ssl: action_ = action_t::unwrap_ssl; return go(st::unwrap);
        case tok::http_templates_dir: action_ = action_t::http_templates_dir; return go(st::dir);
        case tok::mail_templates_dir: action_ = action_t::mail_templates_dir; return go(st::dir);
        default: return false;
        }
    case st::unwrap:
        if (blank)
            return go(st::unwrap_blank);
        [[fallthrough]];
    case st::unwrap_blank:
        return kind == tok::equals && go(st::unwrap_eq);
    case st::unwrap_eq:
        if (blank)
            return go(st::unwrap_eq_blank);
        [[fallthrough]];
    case st::unwrap_eq_blank:
        if (kind != tok::true_word && kind != tok::false_word)
            return false;
        unwrap_value_ = kind == tok::true_word;
        return go(st::tail);
    case st::dir:
        if (blank)
            return go(st::dir_blank);
        [[fallthrough]];
    case st::dir_blank:
        return kind == tok::equals && go(st::dir_eq);
    case st::dir_eq:
        if (blank)
            return go(st::dir_eq_blank);
        [[fallthrough]];
    case st::dir_eq_blank:
        return kind == tok::quoted && go(st::dir_value);
    case st::dir_value:
        directory_ = previous_value();
        return action_done(kind);
    default: break;
    }
    return false;
}

// ADD_HEADER("name", "value") and CHANGE_HEADER("name", component + ...).
bool rule_parser_t::header_action(tok kind)
{
    const bool blank = kind == tok::blank;
    switch (state_) {
    case st::header:
        if (blank)
            return go(st::header_blank);
        [[fallthrough]];
    case st::header_blank:
        return kind == tok::open_paren && go(st::header_open);
    case st::header_open:
        if (blank)
            return go(st::header_open_blank);
        [[fallthrough]];
    case st::header_open_blank:
        return kind == tok::quoted && go(st::header_name);
    case st::header_name:
        if (blank || kind == tok::comma)
            header_name_ = previous_value();
        if (blank)
            return go(st::header_name_blank);
        [[fallthrough]];
    case st::header_name_blank:
        return kind == tok::comma && go(st::header_comma);
    case st::header_comma:
        if (blank)
            return go(st::header_comma_blank);
        [[fallthrough]];
    case st::header_comma_blank:
        if (action_ == action_t::add_header)
            return kind == tok::quoted && go(st::header_value);
        return (kind == tok::quoted || kind == tok::value_ref) && go(st::component);
    case st::header_value:
        if (blank || kind == tok::close_paren)
            header_value_ = previous_value();
        if (blank)
            return go(st::header_value_blank);
        [[fallthrough]];
    case st::header_value_blank:
        return kind == tok::close_paren && go(st::tail);
    case st::component:
        if (blank || kind == tok::plus || kind == tok::close_paren)
            take_component();
        if (blank)
            return go(st::component_blank);
        [[fallthrough]];
    case st::component_blank:
        if (kind == tok::plus)
            return go(st::component_plus);
        return kind == tok::close_paren && go(st::tail);
    case st::component_plus:
        if (blank)
            return go(st::component_plus_blank);
        [[fallthrough]];
    case st::component_plus_blank:
        return (kind == tok::quoted || kind == tok::value_ref) && go(st::component);
    default: break;
    }
    return false;
}

void rule_parser_t::take_item()
{
    switch (form_row_->item) {
    case item_t::quoted: strings_.add_item(previous_value()); break;
    case item_t::protocol: protocols_.add_item(static_cast<zv::Protocol>(*word_value(protocol_words, previous_))); break;
    case item_t::category:
        categories_.add_item(static_cast<zv::UrlCategory>(*word_value(category_words, previous_)));
        break;
    case item_t::threat: threats_.add_item(static_cast<zv::VirusType>(*word_value(threat_words, previous_))); break;
    case item_t::address: {
        const std::string text(previous_begin_, previous_end_);
        if (text.find('/') != std::string::npos) {
            cf_lex_cast(networks_.add_network(), {text});
        } else {
            zv::IPAddress checked;
            cf_lex_cast(&checked, {text});
            addresses_.add_ip()->set_address(text);
        }
        break;
    }
    case item_t::none: break;
    }
}

void rule_parser_t::take_dnsxl_address()
{
    const uint32_t number = dotted_ipv4(std::string(previous_begin_, previous_end_));
    zv::DNSxL* item = dnsxl_.mutable_item(dnsxl_.item_size() - 1);
    item->set_mask(dnsxl_mask_form_ ? number : 0xFFFFFFFF);
    item->set_value(number);
}

void rule_parser_t::take_component()
{
    zv::RuleActionChangeHeader_Value* component = components_.Add();
    if (previous_ == tok::value_ref)
        component->mutable_original_value();
    else
        component->set_literal(previous_value());
}

void rule_parser_t::complete_condition()
{
    if (!current_)
        current_ = set_.add_rule();
    RuleCondition* condition = current_->add_condition();
    if (negation_) {
        condition->set_negative(true);
        negation_ = false;
    }
    const google::protobuf::Reflection* reflection = condition->GetReflection();
    const google::protobuf::Descriptor* type = condition->GetDescriptor();
    auto member = [&](int number) { return type->FindFieldByNumber(number); };
    auto list_member = [&] { return reflection->MutableMessage(condition, member(form_row_->list)); };

    switch (form_) {
    case form_t::list: {
        google::protobuf::Message* list = list_member();
        switch (form_row_->item) {
        case item_t::quoted:
            if (auto* paths = dynamic_cast<zv::PathList*>(list)) {
                for (std::string& path : *strings_.mutable_item())
                    paths->add_path(std::move(path));
                strings_.Clear();
            } else {
                static_cast<zv::StringList*>(list)->Swap(&strings_);
            }
            break;
        case item_t::protocol: static_cast<zv::ProtocolList*>(list)->Swap(&protocols_); break;
        case item_t::category: static_cast<zv::UrlCategoryList*>(list)->Swap(&categories_); break;
        case item_t::threat: static_cast<zv::VirusTypeList*>(list)->Swap(&threats_); break;
        case item_t::address: {
            auto* ips = static_cast<zv::IPList*>(list);
            ips->mutable_net_list()->Swap(&networks_);
            ips->mutable_addr_list()->Swap(&addresses_);
            break;
        }
        case item_t::none: break;
        }
        break;
    }
    case form_t::file: {
        condition->set_list_file(std::move(list_file_));
        list_file_.clear();
        google::protobuf::Message* list = list_member();
        // An address list has two required parts: present, so that the rule
        // can be serialised.
        if (auto* ips = dynamic_cast<zv::IPList*>(list)) {
            ips->mutable_net_list();
            ips->mutable_addr_list();
        }
        break;
    }
    case form_t::lookup: reflection->SetString(condition, member(form_row_->lookup), previous_value()); break;
    case form_t::dnsxl:
        static_cast<zv::DNSxLList*>(reflection->MutableMessage(condition, member(form_row_->dnsxl)))->Swap(&dnsxl_);
        break;
    case form_t::pairs:
        static_cast<zv::StringPairList*>(reflection->MutableMessage(condition, member(pair_list_)))->Swap(&pairs_);
        break;
    case form_t::pair_lookup: reflection->SetString(condition, member(pair_lookup_), previous_value()); break;
    case form_t::score: {
        double score = 0;
        std::from_chars(previous_begin_, previous_end_, score);
        reflection->SetFloat(condition, member(form_row_->list), static_cast<float>(score));
        break;
    }
    case form_t::word:
        reflection->SetEnumValue(condition, member(form_row_->list), *word_value(enum_words, form_row_->op));
        break;
    }
}

void rule_parser_t::complete_action()
{
    if (!current_)
        current_ = set_.add_rule();
    zv::RuleAction* action = current_->mutable_action();
    // A member that already holds the kind keeps its fields (the copy made
    // after a comma); any other member is replaced by a new one.
    auto describe = [&](auto* member) {
        if (!description_.empty())
            member->set_description(description_);
        description_.clear();
    };
    switch (action_) {
    case action_t::block_as_match: action->mutable_block_as_match(); break;
    case action_t::block_as_blacklist: action->mutable_block_as_blacklist(); break;
    case action_t::reject: describe(action->mutable_reject()); break;
    case action_t::tempfail: describe(action->mutable_tempfail()); break;
    case action_t::repack: describe(action->mutable_repack()); break;
    case action_t::repack_as_match: action->mutable_repack_as_match(); break;
    case action_t::discard: action->mutable_discard(); break;
    case action_t::pass: action->mutable_pass(); break;
    case action_t::ask: action->mutable_ask(); break;
    case action_t::unwrap_ssl: action->set_set_unwrap_ssl(unwrap_value_); break;
    case action_t::http_templates_dir: action->set_set_http_templates_dir(std::move(directory_)); break;
    case action_t::mail_templates_dir: action->set_set_mail_templates_dir(std::move(directory_)); break;
    case action_t::add_header: {
        zv::RuleActionAddHeader* header = action->mutable_add_header();
        header->set_name(std::move(header_name_));
        header->set_value(std::move(header_value_));
        break;
    }
    case action_t::change_header: {
        zv::RuleActionChangeHeader* header = action->mutable_change_header();
        header->set_name(std::move(header_name_));
        header->mutable_value_components()->Swap(&components_);
        components_.Clear();
        break;
    }
    }
    directory_.clear();
    header_name_.clear();
    header_value_.clear();
    current_ = nullptr;
}

void rule_parser_t::copy_last_rule()
{
    zv::Rule copy = set_.rule(set_.rule_size() - 1);
    current_ = set_.add_rule();
    current_->Swap(&copy);
}

void rule_parser_t::finish()
{
    switch (state_) {
    case st::start:
    case st::after_action:
    case st::after_action_blank:
    case st::after_semicolon:
    case st::after_semicolon_blank:
        return;
    case st::description:
        description_ = previous_value();
        break;
    case st::dir_value:
        directory_ = previous_value();
        break;
    case st::tail:
    case st::described:
    case st::described_blank:
        break;
    default:
        cf_throw_invalid_value();
    }
    complete_action();
}

bool is_quoted(const char* begin, const char* end)
{
    if (end - begin < 2 || (*begin != '"' && *begin != '\'') || end[-1] != *begin)
        return false;
    const char quote = *begin;
    for (const char* p = begin + 1; p < end - 1; ++p) {
        if (*p == '\r' || *p == '\n')
            return false;
        if (*p == quote) {
            if (p + 1 == end - 1 || p[1] != quote)
                return false;
            ++p;
        }
    }
    return true;
}

bool is_identifier(const char* begin, const char* end)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (begin == end || !letter(*begin))
        return false;
    for (const char* p = begin + 1; p < end; ++p)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '.' && *p != '@')
            return false;
    return true;
}

}  // namespace

std::string cf_rule_unquote(const char* begin, const char* end)
{
    if (is_quoted(begin, end))
        return cf_unquote(std::string(begin, end));
    if (is_identifier(begin, end))
        return std::string(begin, end);
    cf_throw_invalid_value();
}

void cf_rule_parse(const char* begin, const char* end, zv::RuleSet& set)
{
    zv::RuleSet scratch;
    rule_parser_t parser(scratch);
    cf_rule_scan(begin, end, [&](tok kind, const char* b, const char* e) { parser.step(kind, b, e); });
    for (zv::Rule& rule : *scratch.mutable_rule())
        set.add_rule()->Swap(&rule);
}

void cf_rule_parse(const std::string& text, zv::RuleSet& set)
{
    cf_rule_parse(text.data(), text.data() + text.size(), set);
}

// The one kind read from every string of its list rather than the last.
template <>
void cf_lex_cast<zv::RuleSet>(zv::RuleSet* set, const cf_lex_list_t& texts)
{
    zv::RuleSet scratch;
    for (const std::string& text : texts)
        cf_rule_parse(text, scratch);
    set->Clear();
    set->Swap(&scratch);
}
