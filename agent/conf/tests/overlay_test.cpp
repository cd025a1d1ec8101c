#include "agent/conf/overlay.hpp"

#include "overlay_fixture.hpp"

namespace {

using namespace qe::conf;

const std::string korvel_log_local = "option { key: 'Korvel' map { option { key: 'Log' value { item: 'local' } } } }";
const std::string kestrin_log_server = "option { key: 'Kestrin' map { option { key: 'Log' value { item: 's' } } } }";

zv::StringList names(std::initializer_list<const char*> items)
{
    zv::StringList list;
    for (const char* item : items)
        list.add_item(item);
    return list;
}

TEST(OverlayConnection, FirstLogInToThePersistedServer)
{
    const struct {
        const char* name;
        std::string user_maps;
        lines_t before_requests;
    } cases[] = {
        {"local changes are uploaded, requested and then no longer awaited", korvel_log_local,
         {"upload 11 Log=local", "get 11"}},
        {"nothing to upload: the persisted layers are delivered at once", "",
         {"deliver " + short_text(lexmap(kestrin_log_server))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlay_fixture_t f;
        auto& persisted = *f.cache.held.mutable_overlay_state();
        persisted.set_server("srv");
        *persisted.mutable_qe_maps() = lexmap(kestrin_log_server);
        *persisted.mutable_user_maps() = lexmap(c.user_maps);

        f.overlay->on_connected("srv");
        lines_t expected = c.before_requests;
        for (const char* request : {"get 145", "get 30", "get 39", "rights", "schedule"})
            expected.push_back(request);
        EXPECT_EQ(f.take(), expected);
        EXPECT_EQ(f.overlay->awaited_components(), std::set<unsigned>{39});
        EXPECT_EQ(f.cache.writes, 0);

        f.overlay->overlay_managed_sections(names({"Korvel", "Kestrin"}));
        EXPECT_EQ(f.take(), (lines_t{"get 145", "get 30", "get 39", "get 11", "get 40"}))
            << "a changed list requests everything again";
        EXPECT_EQ(f.overlay->awaited_components(), (std::set<unsigned>{11, 39, 40}));

        f.overlay->on_connected("srv");
        EXPECT_EQ(f.take(), lines_t{}) << "already online with this server";
    }
}

TEST(OverlayConnection, LogInToAnotherServerKeepsOnlyThePatches)
{
    overlay_fixture_t f;
    auto& persisted = *f.cache.held.mutable_overlay_state();
    persisted.set_server("old");
    *persisted.mutable_qe_maps() = lexmap(kestrin_log_server);
    *persisted.mutable_user_maps() = lexmap(korvel_log_local);
    *persisted.mutable_ini_maps() = lexmap(korvel_log_local);
    persisted.set_raw_ini_maps("[Korvel]\nLog=local");
    *persisted.mutable_qeagent_config_patches() = lexmap(kestrin_log_server);

    f.overlay->on_connected("new");
    EXPECT_EQ(f.take(), (lines_t{"get 145", "get 30", "get 39", "rights", "schedule"}));
    qe::cache::ConfOverlayState expected;
    expected.set_server("new");
    *expected.mutable_qeagent_config_patches() = lexmap(kestrin_log_server);
    EXPECT_EQ(short_text(f.cache.held.overlay_state()), short_text(expected));
    EXPECT_EQ(f.cache.writes, 1);
}

TEST(OverlayConnection, ManagedSectionsAndOfflineEvents)
{
    agent_log_capture log;
    overlay_fixture_t f;
    f.overlay->on_disconnected();
    EXPECT_EQ(f.take(), lines_t{}) << "offline already";

    f.overlay->on_connected("srv");
    f.take();
    log.take();
    f.overlay->overlay_managed_sections(names({"Nowhere", "Kestrin", "QEAgent"}));
    EXPECT_EQ(f.take(), (lines_t{"get 145", "get 30", "get 39", "get 40"}));
    EXPECT_EQ(f.overlay->awaited_components(), (std::set<unsigned>{39, 40}));
    EXPECT_EQ(starting_with(log.take(), "Debug: No "),
              (lines_t{"Debug: No application for managed section: Nowhere",
                       "Debug: No component ID for managed section: QEAgent"}));

    f.overlay->overlay_managed_sections(names({"Nowhere", "Kestrin", "QEAgent"}));
    EXPECT_EQ(f.take(), lines_t{});
    EXPECT_EQ(log.take(), lines_t{"Debug: Overlaying managed sections: item: \"Nowhere\" item: \"Kestrin\" "
                                  "item: \"QEAgent\""});

    f.answer(39, {});
    f.answer(40, {{"Log", {"k"}}});
    EXPECT_EQ(f.take(), lines_t{"parse "}) << "an agent section without ini text still waits for the parse";
    f.overlay->on_parse_ini_response(zv::Error(), zv::LexMap());
    EXPECT_EQ(f.take(), lines_t{"deliver " + short_text(lexmap(
                                    "option { key: 'Kestrin' map { option { key: 'Log' value { item: 'k' } } } }"))});
    f.overlay->overlay_managed_sections(names({}));
    f.answer(39, {});
    EXPECT_EQ(f.take(), (lines_t{"get 145", "get 30", "get 39", "parse ",
                                 "deliver " + short_text(lexmap("option { key: 'Kestrin' map { option { key: 'Log' "
                                                                "value { item: 'k' } } } }"))}))
        << "a section no longer managed is not requested, and its maps stay";
}

TEST(OverlayConnection, SectionNamesAndState)
{
    fake_server_numbers_t numbers;
    for (const auto& [number, name] : std::vector<std::pair<unsigned, std::string>>{
             {39, "AgentZarvo"}, {11, "Korvel"}, {155, "Talvid"}, {156, "156"}, {999, "999"}})
        EXPECT_EQ(managed_section_name(numbers, number), name);

    fake_cache_t cache;
    overlay_state_t state(cache);
    EXPECT_TRUE(state.set_raw_ini("a=1"));
    EXPECT_TRUE(state.set_raw_ini("a=1")) << "no parse stored yet";
    state.set_ini_maps(zv::LexMap());
    const int writes = cache.writes;
    EXPECT_FALSE(state.set_raw_ini("a=1"));
    EXPECT_EQ(cache.writes, writes);
    EXPECT_TRUE(cache.held.overlay_state().has_ini_maps());
    EXPECT_TRUE(state.set_raw_ini("a=2"));
    EXPECT_FALSE(cache.held.overlay_state().has_ini_maps());

    const std::string before = short_text(state.get());
    cache.broken = true;
    EXPECT_THROW(state.merge_user_maps(lexmap(korvel_log_local)), std::runtime_error);
    EXPECT_THROW(state.set_server("other"), std::runtime_error);
    EXPECT_EQ(short_text(state.get()), before) << "a change that could not be written is undone";
    EXPECT_EQ(short_text(cache.held.overlay_state()), before);
}

}  // namespace
