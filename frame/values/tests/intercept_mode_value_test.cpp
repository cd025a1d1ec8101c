#include "frame/values/intercept_mode_value.hpp"

#include "value_test_support.hpp"

namespace {

TEST(InterceptPortModeValue, ParseAndPrint)
{
    const struct {
        const char* text;
        zv::InterceptModeType mode;
        unsigned port;
        const char* printed;
    } cases[] = {
        {"MANUAL(Port:3128)", zv::INTERCEPT_MANUAL, 3128, "Manual (port: 3128)"},
        {"manual ( port: 3128 )", zv::INTERCEPT_MANUAL, 3128, "Manual (port: 3128)"},
        {"manual (port: 010)", zv::INTERCEPT_MANUAL, 8, "Manual (port: 8)"},
        {"manual (port: 09)", zv::INTERCEPT_MANUAL, 0, "Manual (port: 0)"},
        {"manual (port: 99999999999)", zv::INTERCEPT_MANUAL, 2147483647, "Manual (port: 2147483647)"},
        {"manual (port: 077777777777777777777777)", zv::INTERCEPT_MANUAL, 2147483647, "Manual (port: 2147483647)"},
        {"manual(port:\t0)", zv::INTERCEPT_MANUAL, 0, "Manual (port: 0)"},
        {"Auto", zv::INTERCEPT_AUTO, 0, "Auto"},
        {"OFF", zv::INTERCEPT_OFF, 0, "Off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parsed<zv::InterceptPortMode>({c.text});
        EXPECT_EQ(value.mode(), c.mode);
        EXPECT_EQ(value.port(), c.port);
        EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{c.printed});
        EXPECT_EQ(parsed<zv::InterceptPortMode>(cf_lex_print(value)).SerializeAsString(), value.SerializeAsString());
    }
    for (const char* text : {"manual (port: 3128", "manual (port: 0x10)", "manual (port: -1)", "manual (port:)",
                             "auto ", " off", "manual (port: 1 mark: 2)", "manual port: 1", "on", ""})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::InterceptPortMode>({text}); })) << '"' << text << '"';
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::InterceptPortMode>({}); }));

    zv::InterceptPortMode kept;
    kept.set_port(7);
    cf_lex_cast(&kept, {"auto"});
    EXPECT_EQ(kept.port(), 7u);  // untouched
    EXPECT_TRUE(cf_lex_print(zv::InterceptPortMode()).empty());
}

TEST(InterceptModeValue, ParseAndPrint)
{
    const struct {
        const char* text;
        zv::InterceptModeType mode;
        const char* interface;
        bool automatic;
        std::vector<uint32_t> ports;
        unsigned port, mark;
        const char* printed;
    } cases[] = {
        {"auto (interface: em0 protected: 80,443)", zv::INTERCEPT_AUTO, "em0", true, {80, 443}, 0, 0,
         "Auto (interface: em0 protected: 80,443)"},
        {"proxy(interface:lo0 protected:,8080)", zv::INTERCEPT_AUTO, "lo0", false, {0, 8080}, 0, 0,
         "Proxy (interface: lo0 protected: 0,8080)"},
        {"AUTO ( interface: eth0 protected: 80,,443 )", zv::INTERCEPT_AUTO, "eth0", true, {80, 0, 443}, 0, 0,
         "Auto (interface: eth0 protected: 80,0,443)"},
        {"Proxy (interface: lo protected: 010,)", zv::INTERCEPT_AUTO, "lo", false, {8, 0}, 0, 0,
         "Proxy (interface: lo protected: 8,0)"},
        {"manual (port:3128 mark:2)", zv::INTERCEPT_MANUAL, "", false, {}, 3128, 2, "Manual (port:3128 mark:2)"},
        {"Manual ( port: 010 mark: 09 )", zv::INTERCEPT_MANUAL, "", false, {}, 8, 0, "Manual (port:8 mark:0)"},
        {"manual (port: 1 mark: 3)", zv::INTERCEPT_MANUAL, "", false, {}, 1, 3, "Manual (port:1 mark:3)"},
        {"off", zv::INTERCEPT_OFF, "", false, {}, 0, 0, "Off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parsed<zv::InterceptMode>({c.text});
        EXPECT_EQ(value.mode(), c.mode);
        EXPECT_EQ(value.interface(), c.interface);
        EXPECT_EQ(value.automatic(), c.automatic);
        EXPECT_EQ(std::vector<uint32_t>(value.protected_ports().begin(), value.protected_ports().end()), c.ports);
        EXPECT_EQ(value.port(), c.port);
        EXPECT_EQ(value.mark(), c.mark);
        EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{c.printed});
        EXPECT_EQ(parsed<zv::InterceptMode>(cf_lex_print(value)).SerializeAsString(), value.SerializeAsString());
    }
    // "mark:" is required here, and interface names are word characters only.
    for (const char* text : {"manual (port: 010)", "auto (interface: br-lan protected: 80)",
                             "auto (interface: eth0.10 protected: 80)", "auto (interface: em0)",
                             "auto (interface: em0 protected: )", "auto", "proxy", "manual (port:1 mark:)", "Off "})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::InterceptMode>({text}); })) << '"' << text << '"';

    zv::InterceptMode value;
    value.set_mode(zv::INTERCEPT_AUTO);
    value.set_automatic(true);
    value.set_interface("em0");
    EXPECT_EQ(cf_lex_print(value), cf_lex_list_t{"Auto (interface: em0 protected: )"});
    cf_lex_cast(&value, {"auto (interface: em1 protected: 1)"});
    cf_lex_cast(&value, {"auto (interface: em1 protected: 2)"});
    EXPECT_EQ(value.protected_ports_size(), 2);  // appended, not replaced
    EXPECT_TRUE(cf_lex_print(zv::InterceptMode()).empty());
}

template <class Mark>
std::string mark_error(const std::string& text)
{
    try {
        parsed<Mark>({text});
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zv::EC_INVALID_OPTION_VALUE);
        return e.what();
    }
    return "accepted";
}

TEST(FwMarkValue, ParseAndPrint)
{
    EXPECT_TRUE(parsed<zv::FwMark>({"auto"}).has_auto_());
    EXPECT_EQ(parsed<zv::FwMark>({"auto", "4096"}).manual(), 4096u);
    EXPECT_EQ(parsed<zv::FwMark>({"2147483648"}).manual(), 2147483648u);
    EXPECT_EQ(parsed<zv::FwMark>({"+1"}).manual(), 1u);
    EXPECT_TRUE(parsed<zv::FwMarkOptional>({"NONE"}).has_none());
    EXPECT_TRUE(parsed<zv::FwMarkOptional>({"Auto"}).has_auto_());
    EXPECT_EQ(parsed<zv::FwMarkOptional>({"8"}).manual(), 8u);

    const std::string one_bit = "FwMark value must have exactly one non-zero bit";
    EXPECT_EQ(mark_error<zv::FwMark>("0"), one_bit);
    EXPECT_EQ(mark_error<zv::FwMark>("3"), one_bit);
    EXPECT_EQ(mark_error<zv::FwMarkOptional>("6"), one_bit);
    EXPECT_EQ(mark_error<zv::FwMark>("0x10"), "Invalid fwmark value: 0x10");
    EXPECT_EQ(mark_error<zv::FwMark>("None"), "Invalid fwmark value: None");
    EXPECT_EQ(mark_error<zv::FwMark>("4294967296"), "Invalid fwmark value: 4294967296");
    EXPECT_EQ(mark_error<zv::FwMark>("-1"), one_bit);  // wraps to 4294967295
    EXPECT_EQ(parsed<zv::FwMark>({"-2147483648"}).manual(), 2147483648u);
    EXPECT_TRUE(fails_invalid([] { parsed<zv::FwMark>({}); }));
    EXPECT_TRUE(fails_invalid([] { parsed<zv::FwMarkOptional>({}); }));

    for (const char* text : {"Auto", "4096", "1"})
        EXPECT_EQ(cf_lex_print(parsed<zv::FwMark>({text})), cf_lex_list_t{text});
    for (const char* text : {"Auto", "None", "2147483648"})
        EXPECT_EQ(cf_lex_print(parsed<zv::FwMarkOptional>({text})), cf_lex_list_t{text});
    EXPECT_TRUE(cf_lex_print(zv::FwMark()).empty());
    EXPECT_TRUE(cf_lex_print(zv::FwMarkOptional()).empty());
}

}  // namespace
