#include "frame/rules/rule_parser.hpp"

#include "frame/app/proto_utils.hpp"
#include "rule_test_support.hpp"

#include <cerrno>

namespace {

zv::RuleSet parse(const std::string& text)
{
    zv::RuleSet set;
    cf_rule_parse(text, set);
    return set;
}

TEST(RuleParser, TextToRuleSet)
{
    const struct {
        const char* text;
        const char* expected;  // protobuf text format
    } cases[] = {
        {"", ""},
        {"REJECT", "rule { action { reject {} } }"},
        {":PASS", "rule { action { pass {} } }"},
        {" : PASS ", "rule { action { pass {} } }"},
        {"REJECT:PASS", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"PASS; ;REJECT ;\n", "rule { action { pass {} } } rule { action { reject {} } }"},
        {"PASS\r\nDISCARD ASK", "rule { action { pass {} } } rule { action { discard {} } } rule { action { ask {} } }"},
        // negation
        {"url_host not in \"name\" : PASS",
         "rule { condition { negative: true url_host_lookup: \"name\" } action { pass {} } }"},
        {"url_host not not in \"name\" : PASS", "rule { condition { url_host_lookup: \"name\" } action { pass {} } }"},
        {"(proc, url) not match 'x' : PASS",
         "rule { condition { negative: true connection_match_by_url_lookup: \"x\" } action { pass {} } }"},
        // the blank before a list is optional, before a lookup it is not
        {"url_host in(\"a\") : PASS", "rule { condition { url_host_in_list { item: \"a\" } } action { pass {} } }"},
        {"url_host in ( 'a' , \"b\"\"c\" ) : PASS",
         "rule { condition { url_host_in_list { item: \"a\" item: \"b\\\"c\" } } action { pass {} } }"},
        {"url_host in () : PASS", "rule { condition { url_host_in_list {} } action { pass {} } }"},
        {"user in someone@example.com: PASS",
         "rule { condition { user_lookup: \"someone@example.com\" } action { pass {} } }"},
        // every field word
        {"protocol in (http, SMTP, Pop3, imap, ftp) : PASS",
         "rule { condition { protocol_in_list { item: HTTP item: SMTP item: POP3 item: IMAP item: FTP } } "
         "action { pass {} } }"},
        {"sni_host in (\"a\"), sni_host in \"b\" : PASS",
         "rule { condition { sni_host_in_list { item: \"a\" } } condition { sni_host_lookup: \"b\" } "
         "action { pass {} } }"},
        {"sni_category in (infection_source, copyright_notice, OwnersNotice, jobs), sni_category in c : PASS",
         "rule { condition { sni_category_in_list { item: UC_INFECTION_SOURCE item: UC_OWNERS_NOTICE "
         "item: UC_OWNERS_NOTICE item: UC_JOBS } } condition { sni_category_lookup: \"c\" } action { pass {} } }"},
        {"url_category in (NotRecommended, adult_content, violence, weapons, gambling, drugs, obscene_language, "
         "chats, terrorism, free_email, social_networks, online_games, anonymizers, cryptocurrency_mining_pools) "
         ": PASS",
         "rule { condition { url_category_in_list { item: UC_NOT_RECOMMENDED item: UC_ADULT_CONTENT "
         "item: UC_VIOLENCE item: UC_WEAPONS item: UC_GAMBLING item: UC_DRUGS item: UC_OBSCENE_LANGUAGE "
         "item: UC_CHATS item: UC_TERRORISM item: UC_FREE_EMAIL item: UC_SOCIAL_NETWORKS item: UC_ONLINE_GAMES "
         "item: UC_ANONYMIZERS item: UC_CRYPTOCURRENCY_MINING_POOLS } } action { pass {} } }"},
        {"url_category in 'u', threat_category in (KnownVirus, virus_modification, unknown_virus, adware, dialer, "
         "joke, riskware, hacktool), threat_category in \"t\" : PASS",
         "rule { condition { url_category_lookup: \"u\" } condition { threat_category_in_list { "
         "item: KV_KNOWN_VIRUS item: KV_VIRUS_MODIFICATION item: KV_UNKNOWN_VIRUS item: KV_ADWARE item: KV_DIALER "
         "item: KV_JOKE item: KV_RISKWARE item: KV_HACKTOOL } } condition { threat_category_lookup: \"t\" } "
         "action { pass {} } }"},
        {"user in ('u'), src_ip in \"s\", proc in (\"/bin/a\", \"/bin/b\"), proc in p : PASS",
         "rule { condition { user_in_list { item: \"u\" } } condition { src_ip_lookup: \"s\" } "
         "condition { proc_in_list { path: \"/bin/a\" path: \"/bin/b\" } } condition { proc_lookup: \"p\" } "
         "action { pass {} } }"},
        {"content_type in (\"text/html\"), content_type in \"c\" : PASS",
         "rule { condition { content_type_in_list { item: \"text/html\" } } condition { content_type_lookup: \"c\" } "
         "action { pass {} } }"},
        {"smtp_mail_from match (\"a\"), smtp_rcpt_to match (\"b\"), smtp_rcpt_to not all match (\"c\") : PASS",
         "rule { condition { smtp_mail_from_match { item: \"a\" } } condition { smtp_rcpt_to_match { item: \"b\" } } "
         "condition { negative: true smtp_rcpt_to_all_match { item: \"c\" } } action { pass {} } }"},
        {"header match (\"h\"), body match (\"b\"), body_part_header match (\"p\"), attachment_name match (\"n\") "
         ": PASS",
         "rule { condition { header_match { item: \"h\" } } condition { body_match { item: \"b\" } } "
         "condition { body_part_header_match { item: \"p\" } } condition { attachment_name_match { item: \"n\" } } "
         "action { pass {} } }"},
        {"url match (\"u\"), url match \"l\" : PASS",
         "rule { condition { url_match_list { item: \"u\" } } condition { url_match_lookup: \"l\" } "
         "action { pass {} } }"},
        {"total_spam_score gt 0.5, total_spam_score lt 1.00, total_spam_score gt 0. : PASS",
         "rule { condition { total_spam_score_gt: 0.5 } condition { total_spam_score_lt: 1 } "
         "condition { total_spam_score_gt: 0 } action { pass {} } }"},
        {"direction request, direction not response, divert input, divert output, divert forward : PASS",
         "rule { condition { direction: D_REQUEST } condition { negative: true direction: D_RESPONSE } "
         "condition { divert: D_INPUT } condition { divert: D_OUTPUT } condition { divert: D_FORWARD } "
         "action { pass {} } }"},
        // addresses: networks and addresses in their own lists, as written
        {"src_ip in (1.2.3.4, 10.0.0.0/8, 0:0::1, fe80::/10) : PASS",
         "rule { condition { src_ip_in_list { net_list { network { address: \"10.0.0.0\" mask: 8 } "
         "network { address: \"fe80::\" mask: 10 } } addr_list { ip { address: \"1.2.3.4\" } "
         "ip { address: \"0:0::1\" } } } } action { pass {} } }"},
        {"src_ip in () : PASS", "rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { pass {} } }"},
        // file lists
        {"protocol in file(\"/p\"), src_ip in file ( 'f' ), url_host in file (\"u\") : PASS",
         "rule { condition { list_file: \"/p\" protocol_in_list {} } "
         "condition { list_file: \"f\" src_ip_in_list { net_list {} addr_list {} } } "
         "condition { list_file: \"u\" url_host_in_list {} } action { pass {} } }"},
        // DNSxL lists: no blank before "(", items with no value, a value or a mask
        {"url_host in dnsxl(\"z\" : 127.0.0.2) : PASS",
         "rule { condition { url_host_dnsxl_in_list { item { zone: \"z\" mask: 4294967295 value: 2130706434 } } } "
         "action { pass {} } }"},
        {"src_ip in dnsxl( 'a' , \"b\":mask 255.255.255.0 ,\"c\" : 0.0.0.1 ), src_ip in dnsxl() : PASS",
         "rule { condition { src_ip_dnsxl_in_list { item { zone: \"a\" mask: 0 value: 0 } "
         "item { zone: \"b\" mask: 4294967040 value: 4294967040 } item { zone: \"c\" mask: 4294967295 value: 1 } } } "
         "condition { src_ip_dnsxl_in_list {} } action { pass {} } }"},
        // pair conditions
        {"(proc, dst_address) match ({\"a\", \"b\"}, { 'c' , 'd' }) : PASS",
         "rule { condition { connection_match_by_ip { item { first: \"a\" second: \"b\" } "
         "item { first: \"c\" second: \"d\" } } } action { pass {} } }"},
        {"( proc , sni_host ) match() , (proc,url)match y:PASS",
         "rule { condition { connection_match_by_sni_host {} } condition { connection_match_by_url_lookup: \"y\" } "
         "action { pass {} } }"},
        {"(proc, sni_host) match \"s\", (proc, dst_address) match \"d\", (proc, url) match ({'u', 'v'}) : PASS",
         "rule { condition { connection_match_by_sni_host_lookup: \"s\" } "
         "condition { connection_match_by_ip_lookup: \"d\" } "
         "condition { connection_match_by_url { item { first: \"u\" second: \"v\" } } } action { pass {} } }"},
        // actions
        {"BLOCK as _match; block AS black_list; BLOCK as BlackList",
         "rule { action { block_as_match {} } } rule { action { block_as_blacklist {} } } "
         "rule { action { block_as_blacklist {} } }"},
        {"REJECT \"\"; REJECT \"r\"; TEMPFAIL 't'; temp_fail; REPACK \"p\"; repack as _match; REPACK",
         "rule { action { reject {} } } rule { action { reject { description: \"r\" } } } "
         "rule { action { tempfail { description: \"t\" } } } rule { action { tempfail {} } } "
         "rule { action { repack { description: \"p\" } } } rule { action { repack_as_match {} } } "
         "rule { action { repack {} } }"},
        {"set unwrap_ssl=true; set UnwrapSSL = false; set http_templates_dir = \"/h\"; set MailTemplatesDir='/m'",
         "rule { action { set_unwrap_ssl: true } } rule { action { set_unwrap_ssl: false } } "
         "rule { action { set_http_templates_dir: \"/h\" } } rule { action { set_mail_templates_dir: \"/m\" } }"},
        {"ADD_HEADER ( \"n\" , \"v\" ) ; add_header(\"a\",'b')",
         "rule { action { add_header { name: \"n\" value: \"v\" } } } "
         "rule { action { add_header { name: \"a\" value: \"b\" } } }"},
        {"CHANGE_HEADER('n', _value + \"a\" +_value)",
         "rule { action { change_header { name: \"n\" value_components { original_value {} } "
         "value_components { literal: \"a\" } value_components { original_value {} } } } }"},
        // further actions after a comma copy the rule
        {"url_host in (\"a\"), user in \"u\" : REJECT \"d\", PASS ,TEMPFAIL",
         "rule { condition { url_host_in_list { item: \"a\" } } condition { user_lookup: \"u\" } "
         "action { reject { description: \"d\" } } } "
         "rule { condition { url_host_in_list { item: \"a\" } } condition { user_lookup: \"u\" } "
         "action { pass {} } } "
         "rule { condition { url_host_in_list { item: \"a\" } } condition { user_lookup: \"u\" } "
         "action { tempfail {} } }"},
        {"REJECT \"d\", REJECT, REJECT \"e\"",
         "rule { action { reject { description: \"d\" } } } rule { action { reject { description: \"d\" } } } "
         "rule { action { reject { description: \"e\" } } }"},
        {"CHANGE_HEADER(\"h\", \"x\"), CHANGE_HEADER(\"h\", \"y\") CHANGE_HEADER(\"h\", \"z\")",
         "rule { action { change_header { name: \"h\" value_components { literal: \"x\" } } } } "
         "rule { action { change_header { name: \"h\" value_components { literal: \"y\" } } } } "
         "rule { action { change_header { name: \"h\" value_components { literal: \"z\" } } } }"},
    };
    for (const auto& c : cases) {
        zv::RuleSet set;
        const raised_t r = raised_by([&] { cf_rule_parse(c.text, set); });
        ASSERT_FALSE(r.raised) << c.text << ": " << r.what;
        const zv::RuleSet expected = rules_in_text_format(c.expected);
        EXPECT_TRUE(cf_proto_equal(set, expected)) << c.text << "\n got:      " << text_format(set)
                                                   << "\n expected: " << text_format(expected);
    }
}

TEST(RuleParser, Failures)
{
    const boost::system::error_code invalid_argument(EINVAL, boost::system::system_category());
    const struct {
        const char* text;
        const boost::system::error_code& code;
        const char* what;
    } cases[] = {
        {" ", invalid_value, "Invalid option value"},
        {"url_host in (\"a\")", invalid_value, "Invalid option value"},
        {"url_host in (\"a\") ", invalid_value, "Invalid option value"},
        {"url_host in (\"a\"),", invalid_value, "Invalid option value"},
        {"url_host in (\"a\"):", invalid_value, "Invalid option value"},
        {"PASS,", invalid_value, "Invalid option value"},
        {"PASS, ", invalid_value, "Invalid option value"},
        {"BLOCK as", invalid_value, "Invalid option value"},
        {", PASS", invalid_value, "syntax error: \",\": Invalid option value"},
        {";PASS", invalid_value, "syntax error: \";\": Invalid option value"},
        {"PASS;,", invalid_value, "syntax error: \",\": Invalid option value"},
        {"url_host in\"name\" : PASS", invalid_value, "syntax error: \"\"name\"\": Invalid option value"},
        {"url_host in dnsxl (\"z\") : PASS", invalid_value, "syntax error: \" \": Invalid option value"},
        {"url_host  in\t(\"a\") PASS", invalid_value, "syntax error: \"PASS\": Invalid option value"},
        {"total_spam_score gt1 : PASS", invalid_value, "syntax error: \"gt1\": Invalid option value"},
        {"url_category in (black_list) : PASS", invalid_value, "syntax error: \"black_list\": Invalid option value"},
        {"protocol in \"x\" : PASS", invalid_value, "syntax error: \"\"x\"\": Invalid option value"},
        {"smtp_mail_from match x : PASS", invalid_value, "syntax error: \"x\": Invalid option value"},
        {"user in dnsxl(\"z\") : PASS", invalid_value, "syntax error: \"dnsxl\": Invalid option value"},
        {"url_host in (\"a\", ) : PASS", invalid_value, "syntax error: \")\": Invalid option value"},
        {"url_host in (\"a\" \"b\") : PASS", invalid_value, "syntax error: \"\"b\"\": Invalid option value"},
        {"url_host in (a) : PASS", invalid_value, "syntax error: \"a\": Invalid option value"},
        {"direction input : PASS", invalid_value, "syntax error: \"input\": Invalid option value"},
        {"(proc, user) match \"x\" : PASS", invalid_value, "syntax error: \"user\": Invalid option value"},
        {"(proc, url) match ({\"a\"}) : PASS", invalid_value, "syntax error: \"}\": Invalid option value"},
        {"PASS \"d\"", invalid_value, "syntax error: \"\"d\"\": Invalid option value"},
        {"REJECT\"d\"", invalid_value, "syntax error: \"\"d\"\": Invalid option value"},
        {"BLOCK as pass", invalid_value, "syntax error: \"pass\": Invalid option value"},
        {"set unwrap_ssl = \"true\"", invalid_value, "syntax error: \"\"true\"\": Invalid option value"},
        {"ADD_HEADER(\"n\", _value)", invalid_value, "syntax error: \"_value\": Invalid option value"},
        {"url_host in \"a\" : #", invalid_value, "invalid token: \"#\": Invalid option value"},
        {"url_host in (\"a\") PASS #", invalid_value, "syntax error: \"PASS\": Invalid option value"},
        // items the address parsers refuse
        {"src_ip in (1.2.3.256) : PASS", invalid_value, "Invalid option value"},
        {"src_ip in (10.0.0.1/8) : PASS", invalid_value, "Invalid option value"},
        {"src_ip in (1.2.3.4/33) : PASS", invalid_value, "Invalid option value"},
        {"src_ip in dnsxl(\"z\" : ::1) : PASS", invalid_argument, "\"::1\": Invalid argument"},
        {"src_ip in dnsxl(\"z\" : mask 10.0.0.0/8) : PASS", invalid_argument, "\"10.0.0.0/8\": Invalid argument"},
    };
    for (const auto& c : cases) {
        const raised_t r = raised_by([&] { parse(c.text); });
        ASSERT_TRUE(r.raised) << c.text;
        EXPECT_EQ(r.code, c.code) << c.text;
        EXPECT_EQ(r.what, c.what) << c.text;
    }
}

// A failed parse leaves the destination as it was, also when complete rules
// or a rule without its action were read before the failure.
TEST(RuleParser, FailureLeavesSetUntouched)
{
    const zv::RuleSet before = rules_in_text_format("rule { action { ask {} } } variable { url: \"u\" }");
    for (const char* text : {"PASS; url_host in (\"a\") , user in \"b\" ", "PASS, REJECT, #", "url_host in (\"a\")",
                             "PASS; src_ip in (1.2.3.256) : PASS"}) {
        zv::RuleSet set = before;
        EXPECT_TRUE(raised_by([&] { cf_rule_parse(text, set); }).raised) << text;
        EXPECT_TRUE(cf_proto_equal(set, before)) << text << ": " << text_format(set);
    }
    zv::RuleSet set = before;
    cf_rule_parse(std::string("PASS"), set);
    EXPECT_TRUE(cf_proto_equal(
        set, rules_in_text_format("rule { action { ask {} } } rule { action { pass {} } } variable { url: \"u\" }")));
}

TEST(RuleParser, LexCastReadsEveryString)
{
    zv::RuleSet set = rules_in_text_format("rule { action { ask {} } } variable { url: \"u\" }");
    cf_lex_cast(&set, {"PASS", "", "REJECT; DISCARD"});
    EXPECT_TRUE(cf_proto_equal(
        set, rules_in_text_format("rule { action { pass {} } } rule { action { reject {} } } "
                                  "rule { action { discard {} } }")))
        << text_format(set);

    cf_lex_cast(&set, {""});
    EXPECT_EQ(set.rule_size(), 0);
    cf_lex_cast(&set, {});
    EXPECT_EQ(set.rule_size(), 0);

    const zv::RuleSet before = rules_in_text_format("rule { action { ask {} } }");
    set = before;
    const raised_t r = raised_by([&] { cf_lex_cast(&set, {"PASS", "PASS,"}); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.code, invalid_value);
    EXPECT_TRUE(cf_proto_equal(set, before)) << text_format(set);
}

TEST(RuleParser, Unquote)
{
    const struct {
        const char* token;
        const char* value;
    } values[] = {
        {"\"a\"\"b\"", "a\"b"}, {"'it''s'", "it's"}, {"\"x'y\"", "x'y"}, {"''", ""},
        {"a.b@c", "a.b@c"},     {"_", "_"},          {"Url_Host", "Url_Host"},
    };
    for (const auto& v : values) {
        const std::string token = v.token;
        EXPECT_EQ(cf_rule_unquote(token.data(), token.data() + token.size()), v.value) << token;
    }
    for (const char* token : {"", "1abc", "a-b", "\"abc", "'a'b'", "\"a\nb\"", "'", "a b"}) {
        const std::string text = token;
        const raised_t r = raised_by([&] { cf_rule_unquote(text.data(), text.data() + text.size()); });
        EXPECT_TRUE(r.raised && r.code == invalid_value) << token;
    }
}

}  // namespace
