#include "agent/conf/overlay.hpp"
#include "agent/conf/typed_map.hpp"

#include "overlay_fixture.hpp"

namespace {

using namespace qe::conf;

std::string korvel(const std::string& options) { return "option { key: 'Korvel' map { " + options + " } }"; }
std::string value(const char* key, const char* item)
{
    return std::string("option { key: '") + key + "' value { item: '" + item + "' } }";
}
std::string delivered(const std::string& map) { return "deliver " + short_text(lexmap(map)); }

zv::Error parse_error(const char* what)
{
    zv::Error error;
    error.set_code(zv::EC_INVALID_STATE);
    error.set_what(what);
    return error;
}

// Logged in with Korvel (11) and Kestrin (40) managed, nothing answered yet.
struct managed_fixture_t : overlay_fixture_t {
    managed_fixture_t()
    {
        overlay->on_connected("srv");
        zv::StringList list;
        list.add_item("Korvel");
        list.add_item("Kestrin");
        overlay->overlay_managed_sections(list);
        take();
    }
};

TEST(OverlayDelivery, WaitsForEveryAwaitedAnswerAndTheParse)
{
    agent_log_capture log;
    managed_fixture_t f;
    log.take();
    f.answer(39, {{"zarvo.ini", {"[Korvel]\nLevel=ini"}}});
    f.answer(11, {{"Log", {"s"}}, {"Level", {"s"}}});
    EXPECT_EQ(f.take(), lines_t{"parse [Korvel]\nLevel=ini"});
    f.answer(40, {{"Log", {"k"}}});
    EXPECT_EQ(f.take(), lines_t{});
    EXPECT_EQ(starting_with(log.take(), "Debug: Send server config"),
              (lines_t{"Debug: Send server config [Online]: Waiting for [Korvel, Kestrin] configs",
                       "Debug: Send server config [Online]: Waiting for [Kestrin] configs",
                       "Debug: Send server config [Online]: Waiting for zarvo.ini config processing"}));

    f.overlay->on_parse_ini_response(zv::Error(), lexmap(korvel(value("Level", "ini"))));
    EXPECT_EQ(f.take(), lines_t{delivered(korvel(value("Level", "ini") + value("Log", "s")) +
                                          "option { key: 'Kestrin' map { " + value("Log", "k") + " } }")});

    f.answer(11, {{"Log", {"s"}}, {"Level", {"s"}}});
    EXPECT_EQ(f.take(), lines_t{}) << "an unchanged answer that was not awaited is absorbed";
    f.answer(39, {{"zarvo.ini", {"[Korvel]\nLevel=ini"}}});
    EXPECT_EQ(f.take(), lines_t{}) << "the same ini text is not parsed again";
    f.answer(11, {{"Log", {"t"}}});
    EXPECT_EQ(f.take(), lines_t{delivered(korvel(value("Level", "ini") + value("Log", "t")) +
                                          "option { key: 'Kestrin' map { " + value("Log", "k") + " } }")})
        << "a changing answer is delivered; Level stays from the earlier one";

    f.overlay->request_all();
    f.take();
    f.answer(39, {{"zarvo.ini", {"[Korvel]\nLevel=ini"}}});
    f.answer(40, {{"Log", {"k"}}});
    f.answer(11, {{"Log", {"t"}}});
    EXPECT_EQ(f.take(), (lines_t{"parse [Korvel]\nLevel=ini",
                                 delivered(korvel(value("Level", "ini") + value("Log", "t")) +
                                           "option { key: 'Kestrin' map { " + value("Log", "k") + " } }")}))
        << "awaited answers end the wait even when nothing changed";
}

TEST(OverlayDelivery, LosingTheConnection)
{
    const struct {
        const char* name;
        bool parse_outstanding;
        lines_t log;
        bool delivers;
    } cases[] = {
        {"stops waiting for the server", false,
         {"Debug: Send server config [Offline]: Stop waiting for [Korvel, Kestrin] configs",
          "Debug: Send server config [Offline]"},
         true},
        {"but not for the parse", true,
         {"Debug: Send server config [Offline]: Stop waiting for [Korvel, Kestrin] configs",
          "Debug: Send server config [Offline]: Waiting for zarvo.ini config processing"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        managed_fixture_t f;
        f.answer(39, {});
        if (!c.parse_outstanding)
            f.overlay->on_parse_ini_response(zv::Error(), zv::LexMap());
        f.take();
        log.take();
        f.overlay->on_disconnected();
        EXPECT_EQ(starting_with(log.take(), "Debug: Send server config"), c.log);
        EXPECT_EQ(f.take(), c.delivers ? lines_t{"deliver "} : lines_t{});
        EXPECT_TRUE(f.overlay->awaited_components().empty());
    }
}

TEST(OverlayDelivery, LayersWinOptionByOption)
{
    overlay_fixture_t f;
    auto& persisted = *f.cache.held.mutable_overlay_state();
    *persisted.mutable_user_maps() = lexmap(korvel(value("A", "user") + value("B", "user")));
    *persisted.mutable_qe_maps() = lexmap(korvel(value("B", "server") + value("C", "server")));
    *persisted.mutable_ini_maps() = lexmap(korvel(value("D", "ini")));
    persisted.set_raw_ini_maps("[Korvel]\nD=ini");
    f.overlay->patch_config(lexmap(korvel(value("C", "patch") + value("D", "patch"))));
    EXPECT_EQ(f.take(), lines_t{delivered(korvel(value("A", "user") + value("B", "server") + value("C", "patch") +
                                                 value("D", "ini")))});
    EXPECT_EQ(short_text(f.cache.held.overlay_state().qeagent_config_patches()),
              short_text(lexmap(korvel(value("C", "patch") + value("D", "patch")))));
}

TEST(OverlayDelivery, RejectedIniText)
{
    agent_log_capture log;
    managed_fixture_t f;
    f.answer(11, {{"Log", {"s"}}});
    f.answer(40, {});
    f.answer(39, {{"zarvo.ini", {"[Korvel"}}});
    EXPECT_EQ(f.take(), lines_t{"parse [Korvel"});
    log.take();
    f.overlay->on_parse_ini_response(parse_error("line 1: no closing bracket"), lexmap(korvel(value("Log", "ini"))));
    EXPECT_EQ(starting_with(log.take(), "Error"),
              (lines_t{"Error: Cannot parse zarvo.ini: line 1: no closing bracket", "Error: zarvo.ini rejected"}));
    EXPECT_EQ(f.take(), lines_t{delivered(korvel(value("Log", "s")))});
    EXPECT_TRUE(f.cache.held.overlay_state().has_ini_maps());
    EXPECT_EQ(f.cache.held.overlay_state().ini_maps().option_size(), 0);
}

TEST(OverlayDelivery, WarnsOnceWhenTheWaitLasts)
{
    const struct {
        const char* name;
        std::function<void(overlay_fixture_t&)> answers;
        lines_t warnings;
    } cases[] = {
        {"configurations", [](overlay_fixture_t& f) { f.answer(40, {}); },
         {"Warning: Configuration delivery still waits for [Korvel, AgentZarvo] configs"}},
        {"the parse",
         [](overlay_fixture_t& f) {
             f.answer(11, {});
             f.answer(40, {});
             f.answer(39, {});
         },
         {"Warning: Configuration delivery still waits for zarvo.ini config processing"}},
        {"nothing: delivered before the time",
         [](overlay_fixture_t& f) {
             f.answer(11, {});
             f.answer(40, {});
             f.answer(39, {});
             f.overlay->on_parse_ini_response(zv::Error(), zv::LexMap());
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        managed_fixture_t f;
        c.answers(f);
        f.time.advance(overlay_t::wait_warning_ticks - 100'000'000);
        network::timers::run_until(f.io, [] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(starting_with(log.lines(), "Warning"), lines_t{});
        f.time.advance(100'000'000);
        network::timers::run_until(
            f.io, [&] { return !starting_with(log.lines(), "Warning").empty(); }, std::chrono::milliseconds(200));
        EXPECT_EQ(starting_with(log.lines(), "Warning"), c.warnings);
    }
}

zv::Rights talvid_rights(bool setup, bool stop)
{
    zv::Rights rights;
    rights.set_setup_talvid(setup);
    rights.set_stop_talvid(stop);
    return rights;
}

TEST(OverlayUpload, OnlyTheMastersPermittedTalvidChangesGoUp)
{
    const std::string talvid_mode = "option { key: 'Talvid' map { " + value("Mode", "local") + " } }";
    const std::string talvid_off =
        "option { key: 'Talvid' map { " + value("Mode", "local") + value("EngineChannel", "Off") + " } }";
    const lines_t uploaded_mode{"upload 155 Mode=local", "get 155"};
    const struct {
        const char* name;
        int mode;
        zv::Rights rights;
        std::string change;
        lines_t sent;
        lines_t log;
    } cases[] = {
        {"regular station", REGULAR, talvid_rights(true, true), talvid_mode, {"deliver "},
         {"Debug: Skip user's Talvid config: Permission denied"}},
        {"slave", MESH_SLAVE, talvid_rights(true, true), talvid_mode, {"deliver "},
         {"Debug: Skip user's Talvid config: Permission denied"}},
        {"master with setup_talvid", MESH_MASTER, talvid_rights(true, false), talvid_mode, uploaded_mode, {}},
        {"master without rights", MESH_MASTER, zv::Rights(), talvid_mode, {"deliver "},
         {"Debug: Skip user's Talvid config: Permission denied"}},
        {"master turning a channel off without stop_talvid", MESH_MASTER, talvid_rights(true, false), talvid_off,
         {"deliver "}, {"Debug: Skip user's Talvid config: Permission denied"}},
        {"master turning a channel off with stop_talvid", MESH_MASTER, talvid_rights(true, true), talvid_off,
         {"upload 155 EngineChannel=Off Mode=local", "get 155"}, {}},
        {"another component, even on the master", MESH_MASTER, talvid_rights(true, true), korvel(value("Log", "x")),
         {"deliver "}, {"Debug: Skip user's Korvel config: Permission denied"}},
        {"a key naming no component", MESH_MASTER, talvid_rights(true, true),
         "option { key: 'Nowhere' map { " + value("Log", "x") + " } }", {"deliver "}, {}},
        {"a value in place of a map", MESH_MASTER, talvid_rights(true, true), value("Talvid", "x"), {"deliver "},
         {"Debug: Skip empty user's Talvid config"}},
        {"an empty map", MESH_MASTER, talvid_rights(true, true), "option { key: 'Korvel' map { } }", {"deliver "},
         {"Debug: Skip empty user's Korvel config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_log_capture log;
        overlay_fixture_t f(c.mode);
        f.settle("srv");
        log.take();
        f.overlay->on_local_config(lexmap(c.change), c.rights);
        EXPECT_EQ(f.take(), c.sent);
        EXPECT_EQ(starting_with(log.take(), "Debug: Skip"), c.log);
        EXPECT_EQ(f.overlay->awaited_components(),
                  c.sent.size() == 2 ? std::set<unsigned>{155} : std::set<unsigned>{});
    }
}

TEST(OverlayUpload, TheServersEchoEndsTheLocalChange)
{
    overlay_fixture_t f(MESH_MASTER);
    f.settle("srv");
    f.overlay->on_local_config(lexmap("option { key: 'Talvid' map { " + value("Mode", "local") + " } }"),
                               talvid_rights(true, true));
    f.take();
    f.answer(155, {{"Mode", {"local"}}});
    EXPECT_EQ(f.take(), lines_t{delivered("option { key: 'Talvid' map { " + value("Mode", "local") + " } }")});
    EXPECT_EQ(short_text(f.cache.held.overlay_state().user_maps()),
              short_text(lexmap("option { key: 'Talvid' map { option { key: 'Mode' } } }")))
        << "the server's value replaces the local change";
}

TEST(OverlayUpload, OfflineChangeIsDeliveredUnderTheServersValues)
{
    overlay_fixture_t f(MESH_MASTER);
    *f.cache.held.mutable_overlay_state()->mutable_qe_maps() =
        lexmap("option { key: 'Talvid' map { " + value("Mode", "server") + " } }");
    f.overlay->on_local_config(
        lexmap("option { key: 'Talvid' map { " + value("Mode", "local") + value("EngineChannel", "On") + " } }"),
        talvid_rights(true, true));
    EXPECT_EQ(f.take(), lines_t{delivered("option { key: 'Talvid' map { " + value("Mode", "server") +
                                          value("EngineChannel", "On") + " } }")});
}

TEST(OverlayUpload, ChannelTurnedOff)
{
    const struct {
        const char* section;
        bool off;
    } cases[] = {
        {"option { key: 'ListenAddress' value { item: '' } }", true},
        {"option { key: 'ListenAddress' value { item: '0.0.0.0' } }", false},
        {"option { key: 'EngineChannel' value { item: 'Off' } }", true},
        {"option { key: 'EngineChannel' value { item: 'off' } }", false},
        {"option { key: 'UrlChannel' value { item: 'Off' item: 'On' } }", true},
        {"option { key: 'UrlChannel' value { item: 'On' item: 'Off' } }", false},
        {"option { key: 'EngineChannel' map { option { key: 'x' value { item: 'Off' } } } }", false},
        {"option { key: 'EngineChannel' value { } }", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mesh_section_disables_channel(lexmap(c.section)), c.off) << c.section;
}

}  // namespace
