// Update components over real directories: scans, verification, persisted
// state and the install items of an update.

#include <boost/system/system_error.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "agent/update/component.hpp"
#include "frame/app/error_category.hpp"
#include "update_fixture.hpp"

using namespace update_test;
using qe::update::component_factory_t;
using qe::update::component_t;
using qe::update::file_state_t;

namespace {

class component_test : public logged_test {
protected:
    void SetUp() override
    {
        logged_test::SetUp();
        for (const char* d : {"zvs", "vdb", "lib"})
            ::mkdir((scratch / d).c_str(), 0755);
        config.set_zvs_dir(scratch / "zvs");
        config.set_virus_base_dir(scratch / "vdb");
        config.set_core_engine_path(scratch / "lib/zarvo32.dll");
    }

    std::shared_ptr<component_t> configured(std::shared_ptr<component_t> c)
    {
        c->reconfigure(config);
        return c;
    }
    // The record of `content` under `name`, digest by md5sum.
    file_state_t record(const std::string& name, const std::string& content)
    {
        return {name, static_cast<uint32_t>(content.size()), md5_of(content, scratch.path())};
    }
    void commit_files(component_t& c, const std::vector<file_state_t>& files)
    {
        qe::cache::ComponentState state;
        state.set_name(c.name());
        for (const auto& f : files) {
            auto* s = state.add_file_states();
            s->set_name(f.name);
            s->set_size(f.size);
            s->set_md5(f.md5);
        }
        c.deserialize(state);
    }
    void expect_bad_config(component_t& c, const std::string& line)
    {
        try {
            c.verify();
            ADD_FAILURE() << "no failure";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_BAD_CONFIG));
        }
        EXPECT_EQ(lines_with("Error: " + line).size(), 1u) << line;
    }

    zv::QEAgentConfig config;
};

TEST_F(component_test, DirectoryScanListsOnlyItsOwnRegularFiles)
{
    put_file(scratch / "zvs/a.zvs", "aaa");
    put_file(scratch / "zvs/b.zvs.lzma", "packed");
    put_file(scratch / "zvs/c.txt", "text");
    ASSERT_EQ(::symlink((scratch / "zvs/a.zvs").c_str(), (scratch / "zvs/d.zvs").c_str()), 0);
    ::mkdir((scratch / "zvs/e.zvs").c_str(), 0755);
    auto zvs = configured(component_factory_t::create_zvs());
    commit_files(*zvs, {record("a.zvs", "aaa")});
    EXPECT_TRUE(zvs->verify());
    EXPECT_EQ(names_in(scratch / "zvs"), (std::set<std::string>{"a.zvs", "b.zvs.lzma", "c.txt"}));
    EXPECT_EQ(lines_with("Notice: Removing non-regular file: \"" + (scratch / "zvs/d.zvs") + "\"").size(), 1u);
    EXPECT_EQ(lines_with("Notice: Removing non-regular file: ").size(), 2u);
    EXPECT_EQ(lines_with("Info: Verifying component \"zvs\" state").size(), 1u);
}

TEST_F(component_test, UnreadableFilesFailTheScan)
{
    ::mkdir((scratch / "zvs/e.zvs").c_str(), 0755);
    put_file(scratch / "zvs/e.zvs/inner", "x");
    expect_bad_config(*configured(component_factory_t::create_zvs()), "Cannot check component \"zvs\" files: ");

    config.set_virus_base_dir(scratch / "missing");
    expect_bad_config(*configured(component_factory_t::create_vdb()), "Cannot check component \"vdb\" files: ");

    put_file(scratch / "real.dll", "engine");
    ASSERT_EQ(::symlink((scratch / "real.dll").c_str(), (scratch / "lib/zarvo32.dll").c_str()), 0);
    expect_bad_config(*configured(component_factory_t::create_engine()), "Cannot check component \"engine\" file: ");
}

TEST_F(component_test, SingleFileVerification)
{
    auto engine = configured(component_factory_t::create_engine());
    commit_files(*engine, {record("other-name.so", "engine bytes")});
    EXPECT_FALSE(engine->verify());
    EXPECT_EQ(lines_with("Debug: No files on disk found").size(), 1u);

    // Names are not compared, only size and digest.
    put_file(scratch / "lib/zarvo32.dll", "engine bytes");
    EXPECT_TRUE(engine->verify());

    put_file(scratch / "lib/zarvo32.dll", "engine byteZ");
    EXPECT_FALSE(engine->verify());
    const auto disk = record("zarvo32.dll", "engine byteZ"), committed = record("other-name.so", "engine bytes");
    EXPECT_EQ(lines_with("Debug: Files not equal: zarvo32.dll(12, " + disk.md5 + ") vs other-name.so(12, " +
                         committed.md5 + ")")
                  .size(),
              1u);

    auto uncommitted = configured(component_factory_t::create_engine());
    EXPECT_FALSE(uncommitted->verify());
    EXPECT_EQ(lines_with("Debug: No files expected").size(), 1u);
}

TEST_F(component_test, DirectoryVerification)
{
    put_file(scratch / "vdb/a.vdb", "aaaa");
    put_file(scratch / "vdb/b.vdb", "bbbb");
    put_file(scratch / "vdb/c.vdb", "cccc");
    auto vdb = configured(component_factory_t::create_vdb());
    commit_files(*vdb, {record("c.vdb", "cccc"), record("a.vdb", "aaaa"), record("b.vdb", "bbbb")});
    EXPECT_TRUE(vdb->verify());

    put_file(scratch / "vdb/b.vdb", "bbbB");
    put_file(scratch / "vdb/c.vdb", "ccCc");
    EXPECT_FALSE(vdb->verify());
    EXPECT_EQ(lines_with("Debug: Files not equal: ").size(), 1u);
    EXPECT_EQ(lines_with("Debug: Files not equal: b.vdb(4, ").size(), 1u);

    put_file(scratch / "vdb/d.vdb", "dddd");
    EXPECT_FALSE(vdb->verify());
    EXPECT_EQ(lines_with("Debug: Number of files not equal").size(), 1u);
}

TEST_F(component_test, PersistedState)
{
    auto vdb = configured(component_factory_t::create_vdb());
    qe::cache::ComponentState stored;
    stored.set_name("vdb");
    auto* big = stored.add_file_states();
    big->set_name("big.vdb");
    big->set_size(4294967296ull + 7);
    big->set_md5("0123456789abcdef0123456789abcdef");
    vdb->deserialize(stored);
    qe::cache::ComponentState out;
    vdb->serialize(out);
    ASSERT_EQ(out.file_states_size(), 1);
    EXPECT_EQ(out.name(), "vdb");
    EXPECT_EQ(out.file_states(0).size(), 7u);
    EXPECT_EQ(out.file_states(0).md5(), big->md5());

    // Unconfigured: verified, writes only its name, reads nothing.
    auto idle = component_factory_t::create_antispam();
    EXPECT_FALSE(idle->is_configured());
    EXPECT_TRUE(idle->verify());
    idle->deserialize(stored);
    qe::cache::ComponentState idle_out;
    idle->serialize(idle_out);
    EXPECT_EQ(idle_out.name(), "antispam");
    EXPECT_EQ(idle_out.file_states_size(), 0);
    EXPECT_TRUE(lines_with("antispam\" state").empty());

    // What it owns in the update cache is what it saves.
    EXPECT_EQ(vdb->committed_names(), std::vector<std::string>{"big.vdb"});
    vdb->reconfigure(zv::QEAgentConfig());
    EXPECT_EQ(vdb->committed_names(), std::vector<std::string>{});
}

TEST_F(component_test, ReconfigureComparesPathsElementByElement)
{
    auto zvs = component_factory_t::create_zvs();
    config.set_zvs_dir("/var/zarvo/zvs");
    EXPECT_TRUE(zvs->reconfigure(config));
    EXPECT_TRUE(zvs->is_configured());
    config.set_zvs_dir("/var//zarvo/zvs");
    EXPECT_FALSE(zvs->reconfigure(config));
    config.set_zvs_dir("/var/zarvo/zvs/");
    EXPECT_TRUE(zvs->reconfigure(config));
    config.clear_zvs_dir();
    EXPECT_TRUE(zvs->reconfigure(config));
    EXPECT_FALSE(zvs->is_configured());

    // An empty AntispamCore: a Warning, and every name belongs to the core.
    config.set_antispam_core_path(scratch / "lib/anything.so");
    auto core = component_factory_t::create_antispam_core();
    core->reconfigure(config);
    EXPECT_EQ(lines_with("Warning: Config option AntispamCore is empty").size(), 1u);
    put_file(scratch / "lib/anything.so", "core");
    core->start_update();
    std::vector<char> needed(1, '0');
    zv::InstallRequest request;
    core->propose_update({record("any/name.lzma", "new core")}, needed, request);
    ASSERT_EQ(request.to_place_size(), 1);
    EXPECT_EQ(request.to_place(0).source(), "name.lzma");
    EXPECT_EQ(request.to_place(0).destination(), scratch / "lib/anything.so");
    EXPECT_EQ(needed, std::vector<char>{'1'});
}

TEST_F(component_test, FileMasksReadNamesWithoutRecursion)
{
    using qe::update::file_mask_t;
    const std::optional<std::string> none;
    const struct {
        const char* fixed;
        std::string name;
        std::optional<std::string> key;
    } table[] = {
        {".vdb", "a.vdb", "a.vdb"},
        {".vdb", "dir/sub/a.vdb.lzma", "a.vdb"},
        {".vdb", ".vdb", ".vdb"},
        {".vdb", "a.vdb/", none},
        {".vdb", "a.vdb.lzma.lzma", none},
        {".vdb", "a.txt", none},
        {".lzma", "x/a.lzma", "a.lzma"},  // the longer key first
        {".lzma", "x/a.lzma.lzma", "a.lzma.lzma"},
        {"lib/core.so", "x/lib/core.so", "lib/core.so"},  // a fixed part with a folder
        {"", "dir/", ""},
        // No line break outside the fixed part.
        {".vdb", "a\nb.vdb", none},
        {".vdb", "d\r/a.vdb", none},
        {"\n.vdb", "a\n.vdb", "a\n.vdb"},
        // Linear in the name's length: a recursive matcher overflows the stack.
        {".vdb", std::string(1 << 20, 'a') + ".vdb", std::string(1 << 20, 'a') + ".vdb"},
        {".vdb", std::string(1 << 20, '/') + "a.vdb", "a.vdb"},
        {".vdb", std::string(1 << 20, 'a'), none},
    };
    for (const auto& row : table)
        EXPECT_EQ(file_mask_t(row.fixed).key(row.name), row.key) << row.fixed << " " << row.name.substr(0, 40);
    EXPECT_FALSE(file_mask_t().matches(""));
}

TEST_F(component_test, AJobKeepsItsSettingsWhileAPassReplacesThem)
{
    // A verification on another thread while passes replace the mask; run
    // under ThreadSanitizer as well.
    for (int i = 0; i < 20; ++i)
        put_file(scratch / ("vdb/f" + std::to_string(i) + ".vdb"), "x");
    auto vdb = configured(component_factory_t::create_vdb());
    std::vector<file_state_t> files;
    for (int i = 0; i < 20; ++i)
        files.push_back(record("f" + std::to_string(i) + ".vdb", "x"));
    commit_files(*vdb, files);
    zv::QEAgentConfig other = config;
    other.set_virus_base_dir(scratch / "vdb/");
    std::atomic<bool> done{false};
    int verified = 0;
    std::thread job([&] {
        for (int i = 0; i < 50; ++i)
            verified += vdb->verify();
        done = true;
    });
    while (!done) {
        vdb->reconfigure(other);
        vdb->reconfigure(config);
    }
    job.join();
    EXPECT_EQ(verified, 50);
}

// One proposal: what is on disk for the component, what is offered, and the
// install items and flags it must give.
struct proposal_t {
    const char* what;
    std::shared_ptr<component_t> (*factory)();
    std::map<std::string, std::string> disk;  // path below the scratch folder -> content
    std::vector<std::pair<std::string, std::string>> offered;
    std::vector<std::pair<std::string, std::string>> to_place;  // source, destination below scratch
    std::vector<std::string> to_remove, up_to_date;
    std::string needed;
};

TEST_F(component_test, ProposalsDescribeTheInstallation)
{
    const std::vector<proposal_t> table{
        {"identical file stays", &component_factory_t::create_zvs, {{"zvs/a.zvs", "A"}}, {{"a.zvs", "A"}}, {}, {},
         {"zvs/a.zvs"}, "0"},
        {"packed replacement of a changed file", &component_factory_t::create_zvs, {{"zvs/b.zvs", "old"}},
         {{"b.zvs.lzma", "new"}}, {{"b.zvs.lzma", "zvs/b.zvs"}}, {}, {}, "1"},
        {"file no longer offered is removed", &component_factory_t::create_zvs, {{"zvs/a.zvs", "A"}, {"zvs/c.zvs", "C"}},
         {{"a.zvs", "A"}}, {}, {"zvs/c.zvs"}, {"zvs/a.zvs"}, "0"},
        {"offer without any of the component's files", &component_factory_t::create_zvs,
         {{"zvs/a.zvs", "A"}, {"zvs/c.zvs", "C"}}, {{"x.vdb", "X"}}, {}, {"zvs/a.zvs", "zvs/c.zvs"}, {}, "0"},
        {"directory part of an offered name", &component_factory_t::create_vdb, {}, {{"sub/d.vdb", "D"}},
         {{"d.vdb", "vdb/d.vdb"}}, {}, {}, "1"},
        {"other components' files are left alone", &component_factory_t::create_vdb, {{"vdb/a.vdb", "A"}},
         {{"a.zvs", "Z"}, {"a.vdb", "A2"}, {"zarvo32.dll", "E"}}, {{"a.vdb", "vdb/a.vdb"}}, {}, {}, "010"},
        {"engine unchanged", &component_factory_t::create_engine,
         {{"lib/zarvo32.dll", "engine"}}, {{"zarvo32.dll", "engine"}}, {}, {}, {"lib/zarvo32.dll"}, "0"},
        {"engine replaced", &component_factory_t::create_engine, {{"lib/zarvo32.dll", "engine"}},
         {{"zarvo32.dll", "engine 2"}}, {{"zarvo32.dll", "lib/zarvo32.dll"}}, {}, {}, "1"},
    };
    for (const auto& row : table) {
        temp_dir_t area;
        for (const char* d : {"zvs", "vdb", "lib"})
            ::mkdir((area / d).c_str(), 0755);
        zv::QEAgentConfig c;
        c.set_zvs_dir(area / "zvs");
        c.set_virus_base_dir(area / "vdb");
        c.set_core_engine_path(area / "lib/zarvo32.dll");
        for (const auto& [path, content] : row.disk)
            put_file(area / path, content);
        auto component = row.factory();
        component->reconfigure(c);
        component->start_update();
        std::vector<file_state_t> offered;
        for (const auto& [name, content] : row.offered)
            offered.push_back(record(name, content));
        std::vector<char> needed(offered.size(), '0');
        zv::InstallRequest request;
        component->propose_update(offered, needed, request);

        std::vector<std::pair<std::string, std::string>> placed;
        for (const auto& item : request.to_place())
            placed.emplace_back(item.source(), item.destination());
        std::vector<std::pair<std::string, std::string>> expected_placed;
        for (const auto& [source, destination] : row.to_place)
            expected_placed.emplace_back(source, area / destination);
        auto full = [&](const std::vector<std::string>& paths) {
            std::vector<std::string> out;
            for (const auto& p : paths)
                out.push_back(area / p);
            return out;
        };
        EXPECT_EQ(placed, expected_placed) << row.what;
        EXPECT_EQ(std::vector<std::string>(request.to_remove().begin(), request.to_remove().end()),
                  full(row.to_remove))
            << row.what;
        EXPECT_EQ(std::vector<std::string>(request.up_to_date().begin(), request.up_to_date().end()),
                  full(row.up_to_date))
            << row.what;
        EXPECT_EQ(std::string(needed.begin(), needed.end()), row.needed) << row.what;
    }
}

TEST_F(component_test, APlacedEngineIsNeverAlsoRemoved)
{
    // The file at the engine path bears a name the mask does not match.
    config.set_core_engine_path(scratch / "lib/engine.so");
    put_file(scratch / "lib/engine.so", "engine");
    auto engine = configured(component_factory_t::create_engine());
    engine->start_update();
    std::vector<char> needed(1, '0');
    zv::InstallRequest request;
    engine->propose_update({record("zarvo32.dll", "engine 2")}, needed, request);
    ASSERT_EQ(request.to_place_size(), 1);
    EXPECT_EQ(request.to_place(0).destination(), scratch / "lib/engine.so");
    EXPECT_EQ(request.to_remove_size(), 0);
    EXPECT_EQ(needed, std::vector<char>{'1'});

    // The same content under the other name is up to date.
    engine->start_update();
    zv::InstallRequest same;
    std::vector<char> unneeded(1, '0');
    engine->propose_update({record("zarvo32.dll", "engine")}, unneeded, same);
    EXPECT_EQ(same.to_place_size() + same.to_remove_size(), 0);
    EXPECT_EQ(std::vector<std::string>(same.up_to_date().begin(), same.up_to_date().end()),
              std::vector<std::string>{scratch / "lib/engine.so"});
    EXPECT_EQ(unneeded, std::vector<char>{'0'});

    // Across components too: a path one places, another's removal leaves.
    zv::InstallRequest both;
    auto* item = both.add_to_place();
    item->set_source("x");
    item->set_destination("/a/b");
    both.add_to_remove("/a//b");
    both.add_to_remove("/a/c");
    qe::update::keep_placed_files(both);
    EXPECT_EQ(std::vector<std::string>(both.to_remove().begin(), both.to_remove().end()),
              std::vector<std::string>{"/a/c"});
}

TEST_F(component_test, CommitAndRollback)
{
    put_file(scratch / "vdb/a.vdb", "A");
    auto vdb = configured(component_factory_t::create_vdb());
    commit_files(*vdb, {record("a.vdb", "A")});
    vdb->start_update();
    std::vector<char> needed(2, '0');
    zv::InstallRequest request;
    vdb->propose_update({record("a.vdb", "A"), record("sub/b.vdb", "B")}, needed, request);
    vdb->rollback();
    EXPECT_EQ(lines_with("Info: Component \"vdb\" update rolled back").size(), 1u);
    EXPECT_TRUE(vdb->verify());  // the committed list is the old one

    // A commit without a new proposal commits the empty list.
    vdb->commit();
    EXPECT_EQ(lines_with("Info: Component \"vdb\" updated").size(), 1u);
    EXPECT_FALSE(vdb->verify());

    // Proposal, installation, commit: the new files verify.
    vdb->start_update();
    zv::InstallRequest again;
    vdb->propose_update({record("a.vdb", "A"), record("sub/b.vdb", "B")}, needed, again);
    put_file(scratch / "vdb/b.vdb", "B");
    vdb->commit();
    EXPECT_TRUE(vdb->verify());
    qe::cache::ComponentState out;
    vdb->serialize(out);
    ASSERT_EQ(out.file_states_size(), 2);
    EXPECT_EQ(out.file_states(1).name(), "b.vdb");
}

TEST_F(component_test, AnUnconfiguredComponentProposesNothing)
{
    auto idle = component_factory_t::create_zvs();
    std::vector<char> needed(1, '0');
    zv::InstallRequest request;
    idle->start_update();
    idle->propose_update({record("a.zvs", "A")}, needed, request);
    EXPECT_EQ(request.ByteSizeLong(), 0u);
    EXPECT_EQ(needed, std::vector<char>{'0'});
    idle->commit();
    idle->rollback();
    EXPECT_EQ(lines_with("Info: Component \"zvs\" updated").size(), 1u);
    EXPECT_EQ(lines_with("Info: Component \"zvs\" update rolled back").size(), 1u);
}

}  // namespace
