#include "frame/values/lex_value.hpp"

#include "value_test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace {

TEST(BoolValue, Words)
{
    const struct {
        const char* text;
        bool value;
    } accepted[] = {{"on", true},   {"ON", true},   {"Yes", true}, {"TRUE", true},  {"true", true},
                    {"off", false}, {"Off", false}, {"no", false}, {"NO", false},   {"fAlSe", false}};
    for (const auto& c : accepted)
        EXPECT_EQ(cf_parse_bool(c.text), c.value) << c.text;
    for (const char* text : {" on", "on ", "1", "0", "", "y", "enabled"})
        EXPECT_TRUE(fails_invalid([&] { cf_parse_bool(text); })) << '"' << text << '"';
    EXPECT_EQ(cf_print_on_off(true), "On");
    EXPECT_EQ(cf_print_on_off(false), "Off");
    EXPECT_EQ(cf_print_yes_no(true), "Yes");
    EXPECT_EQ(cf_print_yes_no(false), "No");
}

TEST(NfqueueValue, Parse)
{
    const struct {
        cf_lex_list_t list;
        int manual;  // -1: auto
    } cases[] = {
        {{"5", "auto"}, -1}, {{"auto", "7"}, 7}, {{"AUTO"}, -1}, {{"+7"}, 7}, {{"0"}, 0}, {{"65535"}, 65535},
        {{"000000000000000000065535"}, 65535},
    };
    for (const auto& c : cases) {
        zv::NfqueueNumber number;
        cf_lex_cast(&number, c.list);
        if (c.manual < 0) {
            EXPECT_EQ(number.num_case(), zv::NfqueueNumber::kAuto) << c.list.back();
        } else {
            ASSERT_EQ(number.num_case(), zv::NfqueueNumber::kManual) << c.list.back();
            EXPECT_EQ(number.manual(), static_cast<uint32_t>(c.manual));
        }
    }
}

TEST(NfqueueValue, Refused)
{
    zv::NfqueueNumber number;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&number, {}); }));
    // A "-" is refused rather than wrapped to 65535.
    for (const std::string& text : std::vector<std::string>{"65536", "", "-1", " 1", "1 ", "x", "0x10", "autox", "+", "++1", "99999999999999999999",
                                   std::string("\0\0\0" "144\0\0" "41420", 13)}) {
        try {
            cf_lex_cast(&number, {text});
            ADD_FAILURE() << "accepted " << text;
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code, zv::EC_INVALID_OPTION_VALUE);
            EXPECT_STREQ(e.what(), ("Invalid nfqueue number: " + text).c_str());
        }
    }
    try {
        cf_lex_cast(&number, {});
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "Invalid option value");
    }
}

TEST(NfqueueValue, Print)
{
    zv::NfqueueNumber number;
    EXPECT_TRUE(cf_lex_print(number).empty());
    number.set_manual(0);
    EXPECT_EQ(cf_lex_print(number), cf_lex_list_t{"0"});
    number.mutable_auto_();
    EXPECT_EQ(cf_lex_print(number), cf_lex_list_t{"Auto"});
    for (uint32_t value = 0; value <= 65535; value += 257) {
        number.set_manual(value);
        zv::NfqueueNumber back;
        cf_lex_cast(&back, cf_lex_print(number));
        EXPECT_EQ(back.manual(), value);
    }
}

zv::IPNetwork network(const std::string& text) { return parsed<zv::IPNetwork>({text}); }

TEST(IPNetworkValue, ParseAndPrint)
{
    const struct {
        const char* text;
        const char* address;
        uint32_t mask;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.0", 24}, {"fe80::/10", "fe80::", 10}, {"0.0.0.0/0", "0.0.0.0", 0},
        {"10.1.2.3/32", "10.1.2.3", 32},       {"::/0", "::", 0},           {"FE80:0:0::/16", "FE80:0:0::", 16},
        {"10.0.0.0/024", "10.0.0.0", 24},      {"::1/128", "::1", 128},     {"10.128.0.0/9", "10.128.0.0", 9},
    };
    for (const auto& c : cases) {
        const zv::IPNetwork parsed = network(c.text);
        EXPECT_EQ(parsed.address(), c.address) << c.text;
        EXPECT_EQ(parsed.mask(), c.mask) << c.text;
    }
    zv::IPNetwork value;
    value.set_address("192.168.1.0");
    value.set_mask(24);
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"192.168.1.0/24"});
}

TEST(IPNetworkValue, Refused)
{
    zv::IPNetwork out;
    EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {}); }));
    for (const char* text : {"192.168.1.1/24", "10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/x", "localhost/8",
                             "10.0.0.0/-0", "10.0.0.0/+8", "10.0.0.0/ 8", " 10.0.0.0/8", "10.0.0.0/", "/8", "10.0.0.0/8/8",
                             "fe80::1/10", "10.0.0.0/4294967304", "10.0.0.128/24"})
        EXPECT_TRUE(fails_invalid([&] { cf_lex_cast(&out, {text}); })) << text;
}

// Network texts near the valid ones: random addresses of both families,
// sometimes with a host bit or a damaged byte, and prefixes around the limits.
std::string generated_network(std::mt19937_64& random)
{
    std::ostringstream text;
    if (random() % 2) {
        uint32_t address = static_cast<uint32_t>(random());
        const unsigned prefix = random() % 36;
        if (random() % 4 && prefix < 32)
            address &= prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        text << (address >> 24) << '.' << (address >> 16 & 255) << '.' << (address >> 8 & 255) << '.'
             << (random() % 8 == 0 ? 256 + (address & 255) : (address & 255)) << '/' << prefix;
    } else {
        const unsigned prefix = random() % 132;
        uint16_t groups[8];
        for (int g = 0; g < 8; ++g) {
            groups[g] = static_cast<uint16_t>(random());
            const int first_bit = g * 16;
            if (random() % 4)
                groups[g] = prefix <= unsigned(first_bit) ? 0
                    : prefix >= unsigned(first_bit + 16)  ? groups[g]
                                                          : groups[g] & uint16_t(0xFFFF << (16 - (prefix - first_bit)));
        }
        text << std::hex;
        for (int g = 0; g < 8; ++g)
            text << (g ? ":" : "") << groups[g];
        text << std::dec << '/' << prefix;
    }
    return text.str();
}

TEST(IPNetworkValue, AcceptsAndRefusesAsPythonStrict)
{
    std::mt19937_64 random(6111);
    std::vector<std::string> texts;
    std::ostringstream input;
    for (int i = 0; i < 2000; ++i) {
        texts.push_back(generated_network(random));
        input << texts.back() << '\n';
    }
    for (const char* fixed : {"192.168.1.0/24", "fe80::/10", "0.0.0.0/0", "192.168.1.1/24", "::/129", "::/128",
                              "1.2.3.4/32", "::ffff:10.0.0.0/104", "::ffff:10.0.0.1/104", "fe80::%1/10",
                              "fe80::%eth0/10", "fe80::1%1/10", "1.2.3.04/32", "1.2.3/24", "10.0.0.0/08",
                              "10.0.0.0/+8", "::/00", "FE80::/10", "::ffff:1.2.3.4.5/128", "1::2::3/128",
                              "1:2:3:4:5:6:7:8:9/128", "01.2.3.4/32", "0x0.0.0.0/8", "::/0 "}) {
        texts.push_back(fixed);
        input << fixed << '\n';
    }
    const std::string script =
        "import ipaddress, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    try:\n"
        "        ipaddress.ip_network(line.rstrip('\\n'), strict=True); print(1)\n"
        "    except ValueError:\n"
        "        print(0)\n";
    std::istringstream verdicts(command_output_for("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"", input.str()));
    size_t i = 0, accepted = 0;
    for (std::string verdict; std::getline(verdicts, verdict); ++i) {
        ASSERT_LT(i, texts.size());
        bool ours = true;
        zv::IPNetwork out;
        try {
            cf_lex_cast(&out, {texts[i]});
        } catch (const boost::system::system_error&) {
            ours = false;
        }
        accepted += ours;
        EXPECT_EQ(ours, verdict == "1") << texts[i];
        if (ours) {
            const zv::IPNetwork back = parsed<zv::IPNetwork>(cf_lex_print(out));
            EXPECT_EQ(back.address(), out.address());
            EXPECT_EQ(back.mask(), out.mask());
        }
    }
    EXPECT_EQ(i, texts.size());
    EXPECT_GT(accepted, texts.size() / 4);
    EXPECT_LT(accepted, texts.size() * 3 / 4);
}

TEST(Quoting, QuoteAndUnquote)
{
    EXPECT_EQ(cf_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(cf_unquote(cf_quote("say \"hi\"")), "say \"hi\"");
    EXPECT_EQ(cf_quote("it's"), "\"it's\"");
    EXPECT_EQ(cf_unquote("'it''s'"), "it's");
    EXPECT_EQ(cf_unquote("\"a'b\""), "a'b");
    EXPECT_EQ(cf_unquote("''"), "");
    EXPECT_EQ(cf_unquote("\"\"\"\""), "\"");
    EXPECT_EQ(cf_unquote("\"\"\"\"\"\""), "\"\"");
    EXPECT_EQ(cf_unquote("'a''''b'"), "a''b");
    for (const std::string text : {"", "\"", "\"\"", "a\"b\"\"c", "'", "{x, y}"})
        EXPECT_EQ(cf_unquote(cf_quote(text)), text) << text;
}

}  // namespace
