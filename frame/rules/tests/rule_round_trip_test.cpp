// Rule sets generated from the vocabulary of the rule language print to a
// text that reads back to equal rule sets. Left out are the forms that by
// design do not read back: CR or LF in strings, the category BlackList,
// scores outside 0 to 1 or with more than two decimals, `negative` set to
// false, `list_file` beside a filled list or a form without a file list,
// DNSxL masks other than 0 (with value 0), 0xFFFFFFFF or the value itself,
// empty descriptions, actions without a member, headers without components.

#include "frame/app/proto_utils.hpp"
#include "frame/rules/rule_parser.hpp"
#include "frame/rules/rule_printer.hpp"
#include "rule_test_support.hpp"

#include <random>

namespace {

using google::protobuf::FieldDescriptor;

class rule_generator_t {
public:
    explicit rule_generator_t(unsigned seed) : gen_(seed) {}

    zv::RuleSet rule_set()
    {
        zv::RuleSet set;
        for (unsigned n = below(4) + 1; n > 0; --n) {
            zv::Rule* rule = set.add_rule();
            for (unsigned c = below(4); c > 0; --c)
                condition(rule->add_condition());
            action(rule->mutable_action());
        }
        return set;
    }

private:
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(gen_); }
    bool one_in(unsigned n) { return below(n) == 0; }

    std::string text()
    {
        static const std::string alphabet = std::string("aZ09 _.@,:;()'\"{}+=*/\\\t#-\x01\xC3\xA9\xFF", 29) + '\0';
        std::string s;
        for (unsigned n = below(8); n > 0; --n)
            s += alphabet[below(static_cast<unsigned>(alphabet.size()))];
        return s;
    }

    std::string ipv4() { return std::to_string(below(256)) + "." + std::to_string(below(256)) + ".0." + std::to_string(below(256)); }

    std::string address()
    {
        static const char* const v6[] = {"::1", "fe80::1", "2001:db8::", "::", "1:2:3:4:5:6:7:8", "::ffff:1.2.3.4",
                                         "ABCD::ef", "0:0:0:0:0:0:0:1"};
        return one_in(2) ? ipv4() : v6[below(std::size(v6))];
    }

    void network(zv::IPNetwork* out)
    {
        static const std::pair<const char*, unsigned> v6[] = {{"fe80::", 10}, {"2001:db8::", 32}, {"::", 0},
                                                              {"1:2:3:4:5:6:7:8", 128}};
        if (one_in(2)) {
            const auto& [address, mask] = v6[below(std::size(v6))];
            out->set_address(address);
            out->set_mask(mask);
            return;
        }
        const unsigned prefix = below(33);
        const uint32_t bits = prefix == 0 ? 0 : static_cast<uint32_t>(gen_()) & ~((uint64_t{1} << (32 - prefix)) - 1);
        out->set_address(std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 255) + "." +
                         std::to_string((bits >> 8) & 255) + "." + std::to_string(bits & 255));
        out->set_mask(prefix);
    }

    int enum_value(const google::protobuf::EnumDescriptor* type)
    {
        for (;;) {
            const int number = type->value(static_cast<int>(below(static_cast<unsigned>(type->value_count()))))->number();
            if (type != zv::UrlCategory_descriptor() || number != zv::UC_BLACK_LIST)
                return number;
        }
    }

    // Fills a list member; true when the file form was chosen instead.
    bool list(google::protobuf::Message* list)
    {
        const google::protobuf::Descriptor* type = list->GetDescriptor();
        const bool file_form = type != zv::StringPairList::descriptor() && type != zv::DNSxLList::descriptor();
        if (file_form && one_in(5)) {
            if (auto* ips = dynamic_cast<zv::IPList*>(list)) {
                ips->mutable_net_list();
                ips->mutable_addr_list();
            }
            return true;
        }
        const unsigned items = below(4);
        if (auto* ips = dynamic_cast<zv::IPList*>(list)) {
            ips->mutable_net_list();
            ips->mutable_addr_list();
            for (unsigned i = 0; i < items; ++i) {
                if (one_in(2))
                    network(ips->mutable_net_list()->add_network());
                else
                    ips->mutable_addr_list()->add_ip()->set_address(address());
            }
        } else if (auto* pairs = dynamic_cast<zv::StringPairList*>(list)) {
            for (unsigned i = 0; i < items; ++i) {
                zv::StringPair* pair = pairs->add_item();
                pair->set_first(text());
                pair->set_second(text());
            }
        } else if (auto* dnsxl = dynamic_cast<zv::DNSxLList*>(list)) {
            for (unsigned i = 0; i < items; ++i) {
                zv::DNSxL* item = dnsxl->add_item();
                item->set_zone(text());
                const uint32_t value = static_cast<uint32_t>(gen_());
                switch (below(3)) {
                case 0: item->set_mask(0); item->set_value(0); break;
                case 1: item->set_mask(value); item->set_value(value); break;
                default: item->set_mask(0xFFFFFFFF); item->set_value(value); break;
                }
            }
        } else {
            // one repeated field of strings or enums
            const FieldDescriptor* field = type->field(0);
            const google::protobuf::Reflection* reflection = list->GetReflection();
            for (unsigned i = 0; i < items; ++i) {
                if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
                    reflection->AddString(list, field, text());
                else
                    reflection->AddEnumValue(list, field, enum_value(field->enum_type()));
            }
        }
        return false;
    }

    void condition(zv::RuleCondition* condition)
    {
        const google::protobuf::OneofDescriptor* oneof = zv::RuleCondition::descriptor()->FindOneofByName("condition");
        const FieldDescriptor* member = oneof->field(static_cast<int>(below(static_cast<unsigned>(oneof->field_count()))));
        const google::protobuf::Reflection* reflection = condition->GetReflection();
        if (one_in(3))
            condition->set_negative(true);
        switch (member->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(condition, member, text()); break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            reflection->SetFloat(condition, member, static_cast<float>(below(101) / 100.0));
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            reflection->SetEnumValue(condition, member, enum_value(member->enum_type()));
            break;
        default:
            if (list(reflection->MutableMessage(condition, member)))
                condition->set_list_file(text());
            break;
        }
    }

    // A description, when there is one, is not empty.
    template <class Described>
    void describe(Described* member)
    {
        if (one_in(2))
            member->set_description("d" + text());
    }

    void action(zv::RuleAction* action)
    {
        switch (below(14)) {
        case 0: action->mutable_block_as_match(); break;
        case 1: action->mutable_block_as_blacklist(); break;
        case 2: describe(action->mutable_reject()); break;
        case 3: action->mutable_discard(); break;
        case 4: describe(action->mutable_tempfail()); break;
        case 5: describe(action->mutable_repack()); break;
        case 6: action->mutable_pass(); break;
        case 7: action->set_set_unwrap_ssl(one_in(2)); break;
        case 8: action->set_set_http_templates_dir(text()); break;
        case 9: action->set_set_mail_templates_dir(text()); break;
        case 10: action->mutable_repack_as_match(); break;
        case 11:
            action->mutable_add_header()->set_name(text());
            action->mutable_add_header()->set_value(text());
            break;
        case 12: {
            zv::RuleActionChangeHeader* header = action->mutable_change_header();
            header->set_name(text());
            for (unsigned n = below(3) + 1; n > 0; --n) {
                if (one_in(3))
                    header->add_value_components()->mutable_original_value();
                else
                    header->add_value_components()->set_literal(text());
            }
            break;
        }
        default: action->mutable_ask(); break;
        }
    }

    std::mt19937 gen_;
};

TEST(RuleRoundTrip, PrintedRuleSetsReadBackEqual)
{
    rule_generator_t generate(20261227);
    for (int round = 0; round < 3000; ++round) {
        const zv::RuleSet set = generate.rule_set();
        ASSERT_TRUE(set.IsInitialized()) << text_format(set);
        const cf_lex_list_t printed = cf_lex_print(set);
        zv::RuleSet back;
        const raised_t r = raised_by([&] { cf_lex_cast(&back, printed); });
        std::string shown;
        for (const std::string& line : printed)
            shown += line + "\n";
        ASSERT_FALSE(r.raised) << shown << r.what;
        ASSERT_TRUE(cf_proto_equal(back, set)) << shown << "\n got:      " << text_format(back)
                                               << "\n expected: " << text_format(set);
        ASSERT_TRUE(back.IsInitialized()) << shown;
    }
}

}  // namespace
