#include "frame/rules/rule_printer.hpp"

#include "frame/app/proto_utils.hpp"
#include "rule_test_support.hpp"

#include <clocale>
#include <iomanip>
#include <locale>
#include <sstream>

namespace {

// `message` (in protobuf text format) prints as `text` through operator<<
// and through cf_lex_print.
template <class M>
void expect_printed(const char* message, const char* text)
{
    M value;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(message, &value)) << message;
    std::ostringstream out;
    out << value;
    EXPECT_EQ(out.str(), text) << message;
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{text}) << message;
}

TEST(RulePrinter, Conditions)
{
    const struct {
        const char* condition;  // protobuf text format
        const char* text;
    } cases[] = {
        {"protocol_in_list { item: SMTP item: POP3 item: IMAP item: HTTP item: FTP }",
         "protocol in (Smtp, Pop3, Imap, Http, Ftp)"},
        {"sni_host_in_list { item: \"a\" item: \"b\\\"c\" }", "sni_host in (\"a\", \"b\"\"c\")"},
        {"sni_host_lookup: \"it's\"", "sni_host in \"it's\""},
        {"sni_category_in_list { item: UC_INFECTION_SOURCE item: UC_NOT_RECOMMENDED item: UC_ADULT_CONTENT "
         "item: UC_VIOLENCE item: UC_WEAPONS item: UC_GAMBLING item: UC_DRUGS item: UC_OBSCENE_LANGUAGE }",
         "sni_category in (InfectionSource, NotRecommended, AdultContent, Violence, Weapons, Gambling, Drugs, "
         "ObsceneLanguage)"},
        {"sni_category_lookup: \"c\"", "sni_category in \"c\""},
        {"url_host_in_list {}", "url_host in ()"},
        {"url_host_lookup: \"\"", "url_host in \"\""},
        {"url_category_in_list { item: UC_CHATS item: UC_TERRORISM item: UC_FREE_EMAIL item: UC_SOCIAL_NETWORKS "
         "item: UC_OWNERS_NOTICE item: UC_ONLINE_GAMES item: UC_ANONYMIZERS item: UC_CRYPTOCURRENCY_MINING_POOLS "
         "item: UC_JOBS }",
         "url_category in (Chats, Terrorism, FreeEmail, SocialNetworks, OwnersNotice, OnlineGames, Anonymizers, "
         "CryptocurrencyMiningPools, Jobs)"},
        {"url_category_lookup: \"u\"", "url_category in \"u\""},
        {"threat_category_in_list { item: KV_KNOWN_VIRUS item: KV_VIRUS_MODIFICATION item: KV_UNKNOWN_VIRUS "
         "item: KV_ADWARE item: KV_DIALER item: KV_JOKE item: KV_RISKWARE item: KV_HACKTOOL }",
         "threat_category in (KnownVirus, VirusModification, UnknownVirus, Adware, Dialer, Joke, Riskware, Hacktool)"},
        {"threat_category_lookup: \"t\"", "threat_category in \"t\""},
        {"user_in_list { item: \"u\" }", "user in (\"u\")"},
        {"user_lookup: \"u\"", "user in \"u\""},
        // networks first, then addresses, unquoted
        {"src_ip_in_list { addr_list { ip { address: \"1.2.3.4\" } ip { address: \"::1\" } } "
         "net_list { network { address: \"10.0.0.0\" mask: 8 } network { address: \"fe80::\" mask: 10 } } }",
         "src_ip in (10.0.0.0/8, fe80::/10, 1.2.3.4, ::1)"},
        {"src_ip_lookup: \"s\"", "src_ip in \"s\""},
        {"total_spam_score_gt: 0.5", "total_spam_score gt 0.50"},
        {"total_spam_score_lt: 1", "total_spam_score lt 1.00"},
        {"proc_in_list { path: \"/bin/a\" path: \"/bin/b\" }", "proc in (\"/bin/a\", \"/bin/b\")"},
        {"proc_lookup: \"p\"", "proc in \"p\""},
        {"direction: D_REQUEST", "direction request"},
        {"negative: true direction: D_RESPONSE", "direction not response"},
        {"divert: D_INPUT", "divert input"},
        {"divert: D_OUTPUT", "divert output"},
        {"divert: D_FORWARD", "divert forward"},
        {"content_type_in_list { item: \"text/html\" }", "content_type in (\"text/html\")"},
        {"content_type_lookup: \"c\"", "content_type in \"c\""},
        {"smtp_mail_from_match { item: \"a\" }", "smtp_mail_from match (\"a\")"},
        {"smtp_rcpt_to_match { item: \"b\" }", "smtp_rcpt_to match (\"b\")"},
        {"smtp_rcpt_to_all_match { item: \"c\" }", "smtp_rcpt_to all match (\"c\")"},
        {"negative: true smtp_rcpt_to_all_match { item: \"c\" }", "smtp_rcpt_to not all match (\"c\")"},
        {"url_match_list { item: \"u\" }", "url match (\"u\")"},
        {"url_match_lookup: \"l\"", "url match \"l\""},
        {"header_match { item: \"h\" }", "header match (\"h\")"},
        {"body_match { item: \"b\" }", "body match (\"b\")"},
        {"body_part_header_match { item: \"p\" }", "body_part_header match (\"p\")"},
        {"attachment_name_match { item: \"n\" }", "attachment_name match (\"n\")"},
        {"connection_match_by_ip { item { first: \"a,b\" second: \"x}y\" } item { first: \"\" second: \"\" } }",
         "(proc, dst_address) match ({\"a,b\", \"x}y\"}, {\"\", \"\"})"},
        {"connection_match_by_ip_lookup: \"d\"", "(proc, dst_address) match \"d\""},
        {"negative: true connection_match_by_sni_host {}", "(proc, sni_host) not match ()"},
        {"connection_match_by_sni_host_lookup: \"s\"", "(proc, sni_host) match \"s\""},
        {"connection_match_by_url { item { first: \"u\" second: \"v\" } }", "(proc, url) match ({\"u\", \"v\"})"},
        {"connection_match_by_url_lookup: \"l\"", "(proc, url) match \"l\""},
        {"src_ip_dnsxl_in_list { item { zone: \"z\" mask: 4294967295 value: 2130706434 } "
         "item { zone: \"m\" mask: 4294967040 value: 4294967040 } item { zone: \"n\" mask: 0 value: 0 } }",
         "src_ip in dnsxl(\"z\" : 127.0.0.2, \"m\" : mask 255.255.255.0, \"n\")"},
        {"negative: true url_host_dnsxl_in_list {}", "url_host not in dnsxl()"},
        // file lists replace the list; the other forms ignore them
        {"list_file: \"/f\" url_host_in_list {}", "url_host in file(\"/f\")"},
        {"list_file: \"/f\" protocol_in_list { item: HTTP }", "protocol in file(\"/f\")"},
        {"list_file: \"/f\" src_ip_in_list { net_list {} addr_list {} }", "src_ip in file(\"/f\")"},
        {"list_file: \"/f\" proc_in_list {}", "proc in file(\"/f\")"},
        {"list_file: \"/f\" smtp_rcpt_to_all_match {}", "smtp_rcpt_to all match file(\"/f\")"},
        {"list_file: \"/f\" url_host_lookup: \"x\"", "url_host in \"x\""},
        {"list_file: \"/f\" total_spam_score_gt: 0", "total_spam_score gt 0.00"},
        {"list_file: \"/f\" connection_match_by_url {}", "(proc, url) match ()"},
        {"list_file: \"/f\" url_host_dnsxl_in_list {}", "url_host in dnsxl()"},
        // nothing for no member; negative false prints like no negative
        {"", ""},
        {"negative: true list_file: \"/f\"", ""},
        {"negative: false user_lookup: \"u\"", "user in \"u\""},
    };
    for (const auto& c : cases)
        expect_printed<zv::RuleCondition>(c.condition, c.text);
}

TEST(RulePrinter, Actions)
{
    const struct {
        const char* action;  // protobuf text format
        const char* text;
    } cases[] = {
        {"block_as_match {}", "BLOCK as _match"},
        {"block_as_blacklist {}", "BLOCK as BlackList"},
        {"reject {}", "REJECT"},
        {"reject { description: \"say \\\"no\\\"\" }", "REJECT \"say \"\"no\"\"\""},
        {"reject { description: \"\" }", "REJECT \"\""},
        {"discard {}", "DISCARD"},
        {"tempfail {}", "TEMPFAIL"},
        {"tempfail { description: \"t\" }", "TEMPFAIL \"t\""},
        {"repack {}", "REPACK"},
        {"repack { description: \"r\" }", "REPACK \"r\""},
        {"pass {}", "PASS"},
        {"set_unwrap_ssl: true", "set UnwrapSSL = true"},
        {"set_unwrap_ssl: false", "set UnwrapSSL = false"},
        {"set_http_templates_dir: \"/h\"", "set HttpTemplatesDir = \"/h\""},
        {"set_mail_templates_dir: \"/m\"", "set MailTemplatesDir = \"/m\""},
        {"repack_as_match {}", "REPACK as _match"},
        {"add_header { name: \"n\" value: \"v\" }", "ADD_HEADER(\"n\", \"v\")"},
        {"change_header { name: \"n\" value_components { literal: \"a\" } value_components { original_value {} } "
         "value_components {} value_components { literal: \"b\" } }",
         "CHANGE_HEADER(\"n\", \"a\" + _value +  + \"b\")"},
        {"change_header { name: \"n\" }", "CHANGE_HEADER(\"n\", )"},
        {"ask {}", "ASK"},
        {"", ""},
        {"_match { url_category { item: UC_JOBS } } pass {}", "PASS"},
    };
    for (const auto& c : cases)
        expect_printed<zv::RuleAction>(c.action, c.text);
}

TEST(RulePrinter, RuleSets)
{
    EXPECT_EQ(cf_lex_print(zv::RuleSet()), cf_lex_list_t{""});
    zv::RuleSet empty;
    cf_lex_cast(&empty, cf_lex_print(zv::RuleSet()));
    EXPECT_EQ(empty.rule_size(), 0);

    const zv::RuleSet set = rules_in_text_format(
        "rule { action { pass {} } } "
        "rule { condition { url_host_lookup: \"a\" } condition { negative: true direction: D_REQUEST } "
        "action { reject { description: \"d\" } } } "
        "rule { condition { user_lookup: \"u\" } action {} }");
    EXPECT_EQ(cf_lex_print(set), (cf_lex_list_t{" : PASS", "url_host in \"a\", direction not request : REJECT \"d\"",
                                                 "user in \"u\" : "}));
}

// Printed forms that by design do not read back to the same rules.
TEST(RulePrinter, TextsThatDoNotReadBack)
{
    const struct {
        const char* rules;  // protobuf text format
        const char* text;
        const char* reads_back;  // null when the text is refused
    } cases[] = {
        {"rule { condition { url_category_in_list { item: UC_JOBS item: UC_BLACK_LIST } } action { pass {} } }",
         "url_category in (Jobs, BlackList) : PASS", nullptr},
        {"rule { condition { total_spam_score_gt: 1.5 } action { pass {} } }", "total_spam_score gt 1.50 : PASS",
         nullptr},
        {"rule { condition { total_spam_score_lt: -0.25 } action { pass {} } }", "total_spam_score lt -0.25 : PASS",
         nullptr},
        {"rule { condition { total_spam_score_gt: 0.126 } action { pass {} } }", "total_spam_score gt 0.13 : PASS",
         "rule { condition { total_spam_score_gt: 0.13 } action { pass {} } }"},
        {"rule { condition { url_host_lookup: \"a\\nb\" } action { pass {} } }", "url_host in \"a\nb\" : PASS",
         nullptr},
        {"rule { action { reject { description: \"a\\rb\" } } }", " : REJECT \"a\rb\"", nullptr},
        {"rule { condition { negative: false user_lookup: \"u\" } action { pass {} } }", "user in \"u\" : PASS",
         "rule { condition { user_lookup: \"u\" } action { pass {} } }"},
        {"rule { condition { list_file: \"/f\" user_lookup: \"u\" } action { pass {} } }", "user in \"u\" : PASS",
         "rule { condition { user_lookup: \"u\" } action { pass {} } }"},
        {"rule { condition { list_file: \"/f\" user_in_list { item: \"x\" } } action { pass {} } }",
         "user in file(\"/f\") : PASS",
         "rule { condition { list_file: \"/f\" user_in_list {} } action { pass {} } }"},
        {"rule { condition { url_host_dnsxl_in_list { item { zone: \"z\" mask: 255 value: 2130706434 } } } "
         "action { pass {} } }",
         "url_host in dnsxl(\"z\" : 127.0.0.2) : PASS",
         "rule { condition { url_host_dnsxl_in_list { item { zone: \"z\" mask: 4294967295 value: 2130706434 } } } "
         "action { pass {} } }"},
        {"rule { condition { url_host_dnsxl_in_list { item { zone: \"z\" mask: 0 value: 1 } } } action { pass {} } }",
         "url_host in dnsxl(\"z\" : 0.0.0.1) : PASS",
         "rule { condition { url_host_dnsxl_in_list { item { zone: \"z\" mask: 4294967295 value: 1 } } } "
         "action { pass {} } }"},
        {"rule { condition { user_lookup: \"u\" } action {} }", "user in \"u\" : ", nullptr},
        {"rule { action { change_header { name: \"n\" } } }", " : CHANGE_HEADER(\"n\", )", nullptr},
    };
    for (const auto& c : cases) {
        const zv::RuleSet set = rules_in_text_format(c.rules);
        const cf_lex_list_t printed = cf_lex_print(set);
        EXPECT_EQ(printed, cf_lex_list_t{c.text}) << c.rules;
        zv::RuleSet back;
        const raised_t r = raised_by([&] { cf_lex_cast(&back, printed); });
        if (!c.reads_back) {
            EXPECT_TRUE(r.raised) << c.text;
            EXPECT_EQ(r.code, invalid_value) << c.text;
            continue;
        }
        ASSERT_FALSE(r.raised) << c.text << ": " << r.what;
        EXPECT_FALSE(cf_proto_equal(back, set)) << c.text;
        EXPECT_TRUE(cf_proto_equal(back, rules_in_text_format(c.reads_back))) << c.text << ": " << text_format(back);
    }
}

// Scores are written as a "C" stream writes them: fixed, two decimals, width
// 4 filled with '0', glibc's rounding of ties (0.125 is exact and prints 0.12).
TEST(RulePrinter, ScoresAsTheClassicStreamWritesThem)
{
    auto printed = [](float score) {
        zv::RuleCondition condition;
        condition.set_total_spam_score_gt(score);
        const std::string text = cf_lex_print(condition).front();
        return text.substr(std::string("total_spam_score gt ").size());
    };
    EXPECT_EQ(printed(0.125f), "0.12");
    EXPECT_EQ(printed(0.126f), "0.13");
    EXPECT_EQ(printed(0.5f), "0.50");
    std::vector<float> scores = {0.0f, -0.0f, 1.0f, 0.005f, 0.015f, 0.995f, 99.999f, 12345.678f, -1.0f, 1e30f};
    for (int k = -2000; k <= 2000; ++k)
        scores.push_back(static_cast<float>(k) / 1000.0f);
    for (const float score : scores) {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        stream << std::fixed << std::setprecision(2) << std::setw(4) << std::setfill('0') << score;
        EXPECT_EQ(printed(score), stream.str()) << score;
    }
}

// The text neither depends on the process locale nor on the stream's.
TEST(RulePrinter, LocaleIndependent)
{
    std::locale turkish;
    try {
        turkish = std::locale("tr_TR.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "tr_TR.UTF-8 is not installed";
    }
    const std::locale previous = std::locale::global(turkish);
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    zv::RuleCondition condition;
    condition.set_total_spam_score_gt(0.5f);
    std::ostringstream out;
    out.imbue(turkish);
    out << condition;
    zv::RuleSet set;
    const raised_t r = raised_by([&] { cf_rule_parse(std::string("URL_HOST IN (\"i\"), divert INPUT : PASS"), set); });
    std::locale::global(previous);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(out.str(), "total_spam_score gt 0.50");
    EXPECT_FALSE(r.raised) << r.what;
    EXPECT_EQ(set.rule_size(), 1);
}

TEST(RulePrinter, CamelWords)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SMTP", "Smtp"}, {"POP3", "Pop3"}, {"INFECTION_SOURCE", "InfectionSource"},
        {"CRYPTOCURRENCY_MINING_POOLS", "CryptocurrencyMiningPools"}, {"", ""}, {"a_b", "AB"}, {"A__B", "A_b"},
    };
    for (const auto& [name, word] : cases)
        EXPECT_EQ(cf_rule_camel(name), word) << name;
}

}  // namespace
