// Arbitrary text through the rule scanner and parser. The scanner's tokens
// tile the text; a failed parse leaves the destination set as it was; the
// printed form of a parsed set reads back, and reads back equal (the parser
// produces none of the forms that do not read back).

#include "frame/app/proto_utils.hpp"
#include "frame/rules/rule_parser.hpp"
#include "frame/rules/rule_printer.hpp"
#include "frame/rules/rule_scanner.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
    std::abort();
}

void check_tokens(const std::string& text)
{
    const char* at = text.data();
    bool ended = false;
    try {
        cf_rule_scan(text.data(), text.data() + text.size(), [&](cf_rule_token_t kind, const char* b, const char* e) {
            if (kind == cf_rule_token_t::end) {
                if (b || e || at != text.data() + text.size())
                    fail("end token out of place", text);
                ended = true;
                return;
            }
            if (b != at || e <= b)
                fail("tokens do not tile the text", text);
            at = e;
        });
    } catch (const boost::system::system_error&) {
        return;
    }
    if (!ended)
        fail("no end token", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_tokens(text);

    zv::RuleSet before;
    before.add_rule()->mutable_action()->mutable_ask();
    before.add_variable()->set_url("u");
    zv::RuleSet set = before;
    try {
        cf_rule_parse(text, set);
    } catch (const boost::system::system_error&) {
        if (!cf_proto_equal(set, before))
            fail("a failed parse changed the set", text);
        return 0;
    }

    zv::RuleSet parsed;
    cf_rule_parse(text, parsed);
    const cf_lex_list_t printed = cf_lex_print(parsed);
    zv::RuleSet back;
    try {
        cf_lex_cast(&back, printed);
    } catch (const boost::system::system_error& e) {
        fail(e.what(), printed.front());
    }
    if (!cf_proto_equal(back, parsed))
        fail("printed rules read back different", text);
    return 0;
}
