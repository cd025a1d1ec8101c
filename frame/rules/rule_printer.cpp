#include "frame/rules/rule_printer.hpp"

#include "frame/app/proto_utils.hpp"
#include "frame/values/pair_values.hpp"
#include "schemas/support/spam_score_text.hpp"

#include <arpa/inet.h>

#include <sstream>

namespace {

using google::protobuf::Message;
using zv::RuleCondition;

enum class value_t : uint8_t {
    protocols,   // Smtp, Http, ...
    strings,     // quoted items
    paths,       // quoted items of a zv::PathList
    categories,  // InfectionSource, ...
    threats,     // KnownVirus, ...
    addresses,   // networks, then addresses
    quoted,      // a lookup name
    score,
    word,  // enum_value_lex of a direction or divert
    pairs,
    dnsxl,
};

// The list kinds that print "file(...)" in place of the list when the
// condition names a list file.
bool takes_file(value_t value)
{
    switch (value) {
    case value_t::protocols:
    case value_t::strings:
    case value_t::paths:
    case value_t::categories:
    case value_t::threats:
    case value_t::addresses: return true;
    default: return false;
    }
}

// The printed layout of every member of the condition oneof: name, then
// "not " when negative, then the operator, then the value.
constexpr struct {
    int field;
    const char* name;
    const char* op;
    value_t value;
} condition_forms[] = {
    {RuleCondition::kProtocolInListFieldNumber, "protocol ", "in ", value_t::protocols},
    {RuleCondition::kSniHostInListFieldNumber, "sni_host ", "in ", value_t::strings},
    {RuleCondition::kSniHostLookupFieldNumber, "sni_host ", "in ", value_t::quoted},
    {RuleCondition::kSniCategoryInListFieldNumber, "sni_category ", "in ", value_t::categories},
    {RuleCondition::kSniCategoryLookupFieldNumber, "sni_category ", "in ", value_t::quoted},
    {RuleCondition::kUrlHostInListFieldNumber, "url_host ", "in ", value_t::strings},
    {RuleCondition::kUrlHostLookupFieldNumber, "url_host ", "in ", value_t::quoted},
    {RuleCondition::kUrlCategoryInListFieldNumber, "url_category ", "in ", value_t::categories},
    {RuleCondition::kUrlCategoryLookupFieldNumber, "url_category ", "in ", value_t::quoted},
    {RuleCondition::kThreatCategoryInListFieldNumber, "threat_category ", "in ", value_t::threats},
    {RuleCondition::kThreatCategoryLookupFieldNumber, "threat_category ", "in ", value_t::quoted},
    {RuleCondition::kUserInListFieldNumber, "user ", "in ", value_t::strings},
    {RuleCondition::kUserLookupFieldNumber, "user ", "in ", value_t::quoted},
    {RuleCondition::kSrcIpInListFieldNumber, "src_ip ", "in ", value_t::addresses},
    {RuleCondition::kSrcIpLookupFieldNumber, "src_ip ", "in ", value_t::quoted},
    {RuleCondition::kTotalSpamScoreGtFieldNumber, "total_spam_score ", "gt ", value_t::score},
    {RuleCondition::kTotalSpamScoreLtFieldNumber, "total_spam_score ", "lt ", value_t::score},
    {RuleCondition::kProcInListFieldNumber, "proc ", "in ", value_t::paths},
    {RuleCondition::kProcLookupFieldNumber, "proc ", "in ", value_t::quoted},
    {RuleCondition::kDirectionFieldNumber, "direction ", "", value_t::word},
    {RuleCondition::kDivertFieldNumber, "divert ", "", value_t::word},
    {RuleCondition::kContentTypeInListFieldNumber, "content_type ", "in ", value_t::strings},
    {RuleCondition::kContentTypeLookupFieldNumber, "content_type ", "in ", value_t::quoted},
    {RuleCondition::kSmtpMailFromMatchFieldNumber, "smtp_mail_from ", "match ", value_t::strings},
    {RuleCondition::kSmtpRcptToMatchFieldNumber, "smtp_rcpt_to ", "match ", value_t::strings},
    {RuleCondition::kSmtpRcptToAllMatchFieldNumber, "smtp_rcpt_to ", "all match ", value_t::strings},
    {RuleCondition::kUrlMatchListFieldNumber, "url ", "match ", value_t::strings},
    {RuleCondition::kUrlMatchLookupFieldNumber, "url ", "match ", value_t::quoted},
    {RuleCondition::kHeaderMatchFieldNumber, "header ", "match ", value_t::strings},
    {RuleCondition::kBodyMatchFieldNumber, "body ", "match ", value_t::strings},
    {RuleCondition::kBodyPartHeaderMatchFieldNumber, "body_part_header ", "match ", value_t::strings},
    {RuleCondition::kAttachmentNameMatchFieldNumber, "attachment_name ", "match ", value_t::strings},
    {RuleCondition::kConnectionMatchByIpFieldNumber, "(proc, dst_address) ", "match ", value_t::pairs},
    {RuleCondition::kConnectionMatchByIpLookupFieldNumber, "(proc, dst_address) ", "match ", value_t::quoted},
    {RuleCondition::kConnectionMatchBySniHostFieldNumber, "(proc, sni_host) ", "match ", value_t::pairs},
    {RuleCondition::kConnectionMatchBySniHostLookupFieldNumber, "(proc, sni_host) ", "match ", value_t::quoted},
    {RuleCondition::kConnectionMatchByUrlFieldNumber, "(proc, url) ", "match ", value_t::pairs},
    {RuleCondition::kConnectionMatchByUrlLookupFieldNumber, "(proc, url) ", "match ", value_t::quoted},
    {RuleCondition::kSrcIpDnsxlInListFieldNumber, "src_ip ", "in dnsxl", value_t::dnsxl},
    {RuleCondition::kUrlHostDnsxlInListFieldNumber, "url_host ", "in dnsxl", value_t::dnsxl},
};

// "(", the items each written by `item`, joined by ", ", ")".
template <class Items, class Item>
void print_list(std::ostream& out, const Items& items, Item item)
{
    out << '(';
    const char* separator = "";
    for (const auto& element : items) {
        out << separator;
        item(element);
        separator = ", ";
    }
    out << ')';
}

void print_strings(std::ostream& out, const google::protobuf::RepeatedPtrField<std::string>& items)
{
    print_list(out, items, [&](const std::string& s) { out << cf_quote(s); });
}

// The word of an enum value: its name without `prefix` in word form, the
// number where the enum has no such value.
void print_enum_word(std::ostream& out, const google::protobuf::EnumDescriptor* type, int number, size_t prefix)
{
    const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
    if (value)
        out << cf_rule_camel(value->name().substr(prefix));
    else
        out << std::to_string(number);
}

template <class List>
void print_enum_list(std::ostream& out, const List& list, size_t prefix)
{
    const google::protobuf::EnumDescriptor* type = list.GetDescriptor()->FindFieldByName("item")->enum_type();
    print_list(out, list.item(), [&](int number) { print_enum_word(out, type, number, prefix); });
}

// The dotted IPv4 form of a number whose first byte is the most significant.
std::string dotted_ipv4(uint32_t number)
{
    in_addr address;
    address.s_addr = htonl(number);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        throw_errno("inet_ntop");
    return text;
}

void print_dnsxl(std::ostream& out, const zv::DNSxLList& list)
{
    print_list(out, list.item(), [&](const zv::DNSxL& item) {
        out << cf_quote(item.zone());
        if (item.mask() != item.value())
            out << " : " << dotted_ipv4(item.value());
        else if (item.mask() != 0)
            out << " : mask " << dotted_ipv4(item.mask());
    });
}

void print_value(std::ostream& out, const RuleCondition& condition, const google::protobuf::FieldDescriptor* member,
                 value_t value)
{
    const google::protobuf::Reflection* reflection = condition.GetReflection();
    if (takes_file(value) && condition.has_list_file()) {
        out << "file(" << cf_quote(condition.list_file()) << ')';
        return;
    }
    auto list = [&]() -> const Message& { return reflection->GetMessage(condition, member); };
    switch (value) {
    case value_t::protocols: print_enum_list(out, static_cast<const zv::ProtocolList&>(list()), 0); break;
    case value_t::strings: print_strings(out, static_cast<const zv::StringList&>(list()).item()); break;
    case value_t::paths: print_strings(out, static_cast<const zv::PathList&>(list()).path()); break;
    case value_t::categories: print_enum_list(out, static_cast<const zv::UrlCategoryList&>(list()), 3); break;
    case value_t::threats: print_enum_list(out, static_cast<const zv::VirusTypeList&>(list()), 3); break;
    case value_t::addresses: {
        const auto& ips = static_cast<const zv::IPList&>(list());
        out << '(';
        const char* separator = "";
        for (const zv::IPNetwork& network : ips.net_list().network()) {
            out << separator << cf_lex_print(network).front();
            separator = ", ";
        }
        for (const zv::IPAddress& address : ips.addr_list().ip()) {
            out << separator << address.address();
            separator = ", ";
        }
        out << ')';
        break;
    }
    case value_t::quoted: out << cf_quote(reflection->GetString(condition, member)); break;
    case value_t::score: out << zv::spam_score_text(reflection->GetFloat(condition, member)); break;
    case value_t::word:
        out << zv::enum_number_lex(member->enum_type(), reflection->GetEnumValue(condition, member));
        break;
    case value_t::pairs:
        print_list(out, static_cast<const zv::StringPairList&>(list()).item(),
                   [&](const zv::StringPair& pair) { out << cf_lex_print(pair).front(); });
        break;
    case value_t::dnsxl: print_dnsxl(out, static_cast<const zv::DNSxLList&>(list())); break;
    }
}

void print_description(std::ostream& out, const char* word, bool has_description, const std::string& description)
{
    out << word;
    if (has_description)
        out << ' ' << cf_quote(description);
}

template <class T>
std::string text_of(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string cf_rule_camel(const std::string& name)
{
    std::string out;
    bool word_start = true;
    for (const char c : name) {
        if (word_start) {
            out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            word_start = false;
        } else if (c == '_') {
            word_start = true;
        } else {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

namespace zv {

std::ostream& operator<<(std::ostream& out, const RuleCondition& condition)
{
    const int field = condition.condition_case();
    for (const auto& form : condition_forms) {
        if (form.field != field)
            continue;
        out << form.name;
        if (condition.has_negative() && condition.negative())
            out << "not ";
        out << form.op;
        print_value(out, condition, condition.GetDescriptor()->FindFieldByNumber(field), form.value);
        break;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const RuleAction& action)
{
    using A = RuleAction;
    switch (action.action_case()) {
    case A::kBlockAsMatch: out << "BLOCK as _match"; break;
    case A::kBlockAsBlacklist: out << "BLOCK as BlackList"; break;
    case A::kReject:
        print_description(out, "REJECT", action.reject().has_description(), action.reject().description());
        break;
    case A::kDiscard: out << "DISCARD"; break;
    case A::kTempfail:
        print_description(out, "TEMPFAIL", action.tempfail().has_description(), action.tempfail().description());
        break;
    case A::kRepack:
        print_description(out, "REPACK", action.repack().has_description(), action.repack().description());
        break;
    case A::kPass: out << "PASS"; break;
    case A::kSetUnwrapSsl: out << "set UnwrapSSL = " << (action.set_unwrap_ssl() ? "true" : "false"); break;
    case A::kSetHttpTemplatesDir: out << "set HttpTemplatesDir = " << cf_quote(action.set_http_templates_dir()); break;
    case A::kSetMailTemplatesDir: out << "set MailTemplatesDir = " << cf_quote(action.set_mail_templates_dir()); break;
    case A::kRepackAsMatch: out << "REPACK as _match"; break;
    case A::kAddHeader:
        out << "ADD_HEADER(" << cf_quote(action.add_header().name()) << ", " << cf_quote(action.add_header().value())
            << ')';
        break;
    case A::kChangeHeader: {
        const RuleActionChangeHeader& header = action.change_header();
        out << "CHANGE_HEADER(" << cf_quote(header.name()) << ", ";
        const char* separator = "";
        for (const auto& component : header.value_components()) {
            out << separator;
            if (component.has_literal())
                out << cf_quote(component.literal());
            else if (component.has_original_value())
                out << "_value";
            separator = " + ";
        }
        out << ')';
        break;
    }
    case A::kAsk: out << "ASK"; break;
    case A::ACTION_NOT_SET: break;
    }
    return out;
}

}  // namespace zv

cf_lex_list_t cf_lex_print(const zv::RuleSet& set)
{
    if (set.rule_size() == 0)
        return {""};
    cf_lex_list_t texts;
    texts.reserve(static_cast<size_t>(set.rule_size()));
    for (const zv::Rule& rule : set.rule()) {
        std::ostringstream out;
        const char* separator = "";
        for (const zv::RuleCondition& condition : rule.condition()) {
            out << separator << condition;
            separator = ", ";
        }
        out << " : " << rule.action();
        texts.push_back(out.str());
    }
    return texts;
}

cf_lex_list_t cf_lex_print(const zv::RuleCondition& condition) { return {text_of(condition)}; }

cf_lex_list_t cf_lex_print(const zv::RuleAction& action) { return {text_of(action)}; }
