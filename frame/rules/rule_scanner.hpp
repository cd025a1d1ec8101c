#pragma once
// The first stage of reading filtering-rule text: splits a text into tokens
// by longest match and hands each to a callback as soon as it is recognised.
//
// Tokens: blanks (runs of space, TAB, LF, CR), the punctuation , : ; = ( ) +
// { }, quoted strings ("..." or '...', the own quote doubled inside, on one
// line), identifiers ([A-Za-z_][A-Za-z0-9_.@]*), numbers (0, 0., 0.d, 0.dd,
// 1, 1., 1.0, 1.00), IPv4/IPv6 addresses with an optional "/digits", and the
// keywords. Keywords match in any letter case, and a keyword holding
// underscores also matches with all of them left out (sni_host = SNIHOST,
// sni__host is an identifier).

#include <cstdint>
#include <functional>

// Token kinds; the values are shared by the scanner and the rule grammar.
enum class cf_rule_token_t : uint8_t {
    end = 0,  // sent once after the last token, with null text pointers
    blank = 1,
    // field words
    protocol = 2,
    sni_host = 3,
    sni_category = 4,
    url_host = 5,
    url_category = 6,
    threat_category = 7,
    user = 8,
    src_ip = 9,
    total_spam_score = 10,
    proc = 11,
    direction = 12,
    divert = 13,
    content_type = 14,
    smtp_mail_from = 15,
    smtp_rcpt_to = 16,
    header = 17,
    body = 18,
    url = 19,
    body_part_header = 85,
    attachment_name = 86,
    dst_address = 87,
    // protocol words
    http = 20,
    smtp = 21,
    pop3 = 22,
    imap = 23,
    ftp = 98,
    // category words
    infection_source = 24,
    not_recommended = 25,
    adult_content = 26,
    violence = 27,
    weapons = 28,
    gambling = 29,
    drugs = 30,
    obscene_language = 31,
    chats = 32,
    terrorism = 33,
    free_email = 34,
    social_networks = 35,
    owners_notice = 36,  // also "copyright_notice"
    online_games = 94,
    anonymizers = 95,
    cryptocurrency_mining_pools = 96,
    jobs = 99,
    // threat words
    known_virus = 37,
    virus_modification = 38,
    unknown_virus = 39,
    adware = 40,
    dialer = 41,
    joke = 42,
    riskware = 43,
    hacktool = 44,
    // direction and divert words
    request = 45,
    response = 46,
    input = 47,
    output = 48,
    forward = 97,
    // punctuation
    comma = 49,
    colon = 50,
    semicolon = 51,
    equals = 52,
    open_paren = 53,
    close_paren = 54,
    plus = 84,
    open_brace = 89,
    close_brace = 90,
    // operators and list forms
    not_word = 55,
    match = 56,
    all = 57,
    in = 58,
    gt = 59,
    lt = 60,
    dnsxl = 91,
    mask = 92,
    file = 93,
    // action words
    reject = 61,
    discard = 62,
    temp_fail = 64,
    repack = 65,
    pass = 66,
    block = 67,
    as = 68,
    match_ref = 69,  // "_match"
    black_list = 70,
    set = 71,
    unwrap_ssl = 72,
    true_word = 73,
    false_word = 74,
    http_templates_dir = 75,
    mail_templates_dir = 76,
    add_header = 81,
    change_header = 82,
    value_ref = 83,  // "_value"
    ask = 88,
    // token classes
    quoted = 77,
    identifier = 78,
    number = 79,
    address = 80,
};

// Upper bound of the token values, for tables indexed by kind.
constexpr unsigned cf_rule_token_count = 100;

using cf_rule_emit_t = std::function<void(cf_rule_token_t, const char*, const char*)>;

// Scans [begin, end): emit(kind, token_begin, token_end) once per token in
// input order (the pointers point into the input), then emit(end, nullptr,
// nullptr). An exception thrown by `emit` passes through unchanged. Where no
// token can be recognised, the tokens before it have been emitted and a
// boost::system::system_error with EC_INVALID_OPTION_VALUE is thrown, its text
// invalid token: "c" naming the first character at that place.
void cf_rule_scan(const char* begin, const char* end, const cf_rule_emit_t& emit);
