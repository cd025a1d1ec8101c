#include "frame/ini/ini_operations.hpp"

#include "frame/tests/recording_sink.hpp"
#include "ini_test_support.hpp"

#include <functional>

namespace {

using values_t = std::vector<std::string>;

// The document's text after `change`.
std::string changed(const std::string& text, const std::function<void(cf_ini_slices_t&)>& change)
{
    cf_ini_slices_t document = scan(text);
    change(document);
    return cf_ini_print(document);
}

TEST(IniOperations, SetOption)
{
    const struct {
        const char* name;
        const char* before;
        const char* section;
        const char* after;
    } cases[] = {
        {"missing section, non-empty document", "[a]\nk = 1", "b", "[a]\nk = 1\n\n[b]\nx = 9\n"},
        {"missing section, empty document", "", "b", "[b]\nx = 9\n"},
        {"twice in one section: at the last one", "[s]\nx = 1\nj = 2\nX = 3\n# tail\n", "s", "[s]\nj = 2\nx = 9\n# tail\n"},
        {"in two headers of one name", "[s]\nx = 1\n[t]\n[S]\nx = 2\nj = 3\n", "s", "[s]\n[t]\n[S]\nx = 9\nj = 3\n"},
        {"last line without a line end", "[s]\nk = 1", "s", "[s]\nk = 1\nx = 9\n"},
        {"after the last option, before trailing comments", "[s]\nk = 1\n\n# about t\n[t]\n", "s",
         "[s]\nk = 1\nx = 9\n\n# about t\n[t]\n"},
        {"header only", "[s]\n# c\n", "s", "[s]\nx = 9\n# c\n"},
        {"names ignore case and underscores", "[Log_Settings]\nX_ = 1\n", "logsettings", "[Log_Settings]\nx = 9\n"},
        {"other sections and the head untouched", "x = 0\n[t]\nx = 1\n[s]\n", "s", "x = 0\n[t]\nx = 1\n[s]\nx = 9\n"},
        {"header with an item on its line keeps its bytes", "[s]#c\n", "s", "[s]x = 9\n#c\n"},
        {"option ended mid-line keeps its bytes", "[s]\nk = 'a',\n'b' [t]\n", "s", "[s]\nk = 'a',\n'b' x = 9\n[t]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(changed(c.before, [&](cf_ini_slices_t& d) { cf_ini_set_option(d, c.section, "x", {"9"}); }),
                  c.after)
            << c.name;

    EXPECT_EQ(changed("[s]\n", [](cf_ini_slices_t& d) { cf_ini_set_option(d, "s", "k", {"a b", " c", ""}); }),
              "[s]\nk = a b\nk = \" c\"\nk = \n");
}

TEST(IniOperations, EraseAndRead)
{
    const std::string text = "k = 0\n[s]\nk = 1\n# c\n[t]\nk = 2\n[S]\nj = 3\n";
    EXPECT_EQ(cf_ini_section_text(scan(text), "s"), "k = 1\n# c\nj = 3\n");
    EXPECT_EQ(cf_ini_section_text(scan(text), "none"), "");

    cf_ini_slices_t document = scan(text);
    EXPECT_TRUE(cf_ini_erase_option(document, "s", "K"));
    EXPECT_EQ(cf_ini_print(document), "k = 0\n[s]\n# c\n[t]\nk = 2\n[S]\nj = 3\n");
    EXPECT_FALSE(cf_ini_erase_option(document, "s", "k"));
    EXPECT_TRUE(cf_ini_erase_section(document, "s"));
    EXPECT_EQ(cf_ini_print(document), "k = 0\n[t]\nk = 2\n");
    EXPECT_FALSE(cf_ini_erase_section(document, "s"));
    EXPECT_FALSE(cf_ini_erase_option(document, "", "k"));  // the head is no section
}

TEST(IniOperations, ClearSection)
{
    EXPECT_EQ(changed("[s]\nk = 1\n# c\n[t]\nx = 1\n[S]\nj = 2\n", [](auto& d) { cf_ini_clear_section(d, "s"); }),
              "[s]\n[t]\nx = 1\n");
    EXPECT_EQ(changed("k=1", [](auto& d) { cf_ini_clear_section(d, "s"); }), "k=1\n[s]\n");
    EXPECT_EQ(changed("", [](auto& d) { cf_ini_clear_section(d, "s"); }), "[s]\n");
}

TEST(IniOperations, SetSectionText)
{
    const std::string text = "[s]\nk=1\n[t]\nx=1\n[s]\nj=2\n[u]\n";
    EXPECT_EQ(changed(text, [](auto& d) { cf_ini_set_section_text(d, "s", "a = 1\n# c\n"); }),
              "[t]\nx=1\n[s]\na = 1\n# c\n[u]\n");
    // Content without a final line end does not run into the next header.
    EXPECT_EQ(changed(text, [](auto& d) { cf_ini_set_section_text(d, "s", "a = 1"); }), "[t]\nx=1\n[s]\na = 1\n[u]\n");
    EXPECT_EQ(changed("k=1", [](auto& d) { cf_ini_set_section_text(d, "s", "a = 1"); }), "k=1\n[s]\na = 1");
    EXPECT_EQ(changed(text, [](auto& d) { cf_ini_set_section_text(d, "s", ""); }), "[t]\nx=1\n[s]\n[u]\n");

    const struct {
        const char* content;
        const char* error;
    } refused[] = {
        {"a = 1\n[x]\nb = 2\n", "ini-section with section title"},
        {"a = 1\nb\n", "ini-file syntax error: line 2"},
    };
    for (const auto& r : refused) {
        cf_ini_slices_t document = scan(text);
        try {
            cf_ini_set_section_text(document, "s", r.content);
            ADD_FAILURE() << "no error for " << visible(r.content);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
        EXPECT_EQ(cf_ini_print(document), text);
        EXPECT_EQ(document.size(), 7u);
    }
}

cf_lex_node_t values(values_t list)
{
    cf_lex_node_t node;
    node.values_or_create() = std::move(list);
    return node;
}

cf_lex_node_t children(cf_lex_map_t map)
{
    cf_lex_node_t node;
    node.children_or_create() = std::move(map);
    return node;
}

struct applied_t {
    std::string text;
    std::vector<std::string> lines;
};

applied_t apply_to(const std::string& text, const cf_lex_map_t& changes)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    cf_ini_slices_t document = scan(text);
    cf_ini_apply(document, changes);
    return {cf_ini_print(document), sink->lines};
}

TEST(IniOperations, ApplyLogsEveryChange)
{
    cf_lex_map_t agent;
    agent.push_back({"LogLevel", values({"4"})});
    agent.push_back({"Old", {}});
    agent.push_back({"Nope", {}});
    agent.push_back({"Proxy", children({})});
    cf_lex_map_t changes;
    changes.push_back({"Agent", children(std::move(agent))});
    changes.push_back({"Gone", {}});
    changes.push_back({"Missing", {}});
    changes.push_back({"New", children({})});

    const applied_t result = apply_to("# head\n[Agent]\nLogLevel = 3 \nOld = x\n\n[Agent.Proxy]\nUrl = u\n[Gone]\na = 1\n",
                                   changes);
    EXPECT_EQ(result.text, "# head\n[Agent]\nLogLevel = 4\n\n[Agent.Proxy]\n[New]\n");
    EXPECT_EQ(result.lines, (std::vector<std::string>{
                                "Debug: IniFile: Change: [Agent] LogLevel OK",
                                "Debug: IniFile: Erase: [Agent] Old OK",
                                "Debug: IniFile: Erase: Agent.Nope Not found",
                                "Debug: IniFile: Clear [Agent.Proxy] OK",
                                "Debug: IniFile: Erase: [Gone] OK",
                                "Debug: IniFile: Erase: Missing Not found",
                                "Debug: IniFile: Clear [New] OK",
                            }));
}

TEST(IniOperations, ApplyNilRemovesOptionAndSubsection)
{
    cf_lex_map_t inner;
    inner.push_back({"b", {}});
    cf_lex_map_t changes;
    changes.push_back({"a", children(std::move(inner))});
    const applied_t result = apply_to("[a]\nb = 1\n[a.b]\nc = 2\n[z]\n", changes);
    EXPECT_EQ(result.text, "[a]\n[z]\n");
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"Debug: IniFile: Erase: [a] b OK", "Debug: IniFile: Erase: [a.b] OK"}));
}

// Value lists and nil entries at the top level address the options before
// the first header: no header without a name is ever written.
TEST(IniOperations, ApplyAtTheTopLevel)
{
    cf_lex_map_t changes;
    changes.push_back({"Version", values({"2"})});
    changes.push_back({"Added", values({"x"})});
    changes.push_back({"Drop", {}});
    const applied_t result = apply_to("# head\nVersion = 1\nDrop = 1\n\n[s]\nVersion = 7\n", changes);
    EXPECT_EQ(result.text, "# head\nVersion = 2\nAdded = x\n\n[s]\nVersion = 7\n");
    EXPECT_EQ(result.lines, (std::vector<std::string>{"Debug: IniFile: Change: [] Version OK",
                                                      "Debug: IniFile: Change: [] Added OK",
                                                      "Debug: IniFile: Erase: [] Drop OK"}));
    EXPECT_EQ(apply_to("", changes).text, "Version = 2\nAdded = x\n");
    EXPECT_EQ(apply_to("[s]\n", changes).text, "Version = 2\nAdded = x\n[s]\n");
}

TEST(IniOperations, ApplyQuietAboveDebugAndForNoChanges)
{
    cf_lex_map_t changes;
    changes.push_back({"s", children({})});
    const int threshold = cf_log_level.exchange(cf_log_t::Info);
    const applied_t quiet = apply_to("", changes);
    cf_log_level = threshold;
    EXPECT_EQ(quiet.text, "[s]\n");
    EXPECT_TRUE(quiet.lines.empty());

    const applied_t nothing = apply_to("k = 1\n", {});
    EXPECT_EQ(nothing.text, "k = 1\n");
    EXPECT_TRUE(nothing.lines.empty());
}

TEST(IniOperations, JoinStrings)
{
    EXPECT_EQ(join_strings({}, "."), "");
    EXPECT_EQ(join_strings({"a"}, "."), "a");
    EXPECT_EQ(join_strings({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
