// Connection settings: the connect order, what is stored, and the parameter
// record each connection gets, with the credentials and newbie identifier
// they pull in and the enterprise overrides.

#include "agent/cache/connection_settings.hpp"

#include <openssl/objects.h>

#include <stdexcept>

#include "agent/cache/deprecated_connection.hpp"
#include "cache_fixture.hpp"
#include "frame/app/deprecated_cache_key.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/files/atomic_file.hpp"

namespace {

using cache_test::cache_fixture;
using cache_test::open_store;
using cache_test::protoc_encode;
using cache_test::put_deprecated;
using cache_test::seal_store;

struct enterprise_t {
    std::string server, pub_key, cert, compression, encryption;
    std::string get_server() const { return server; }
    std::string get_server_pub_key() const { return pub_key; }
    std::string get_server_cert() const { return cert; }
    std::string get_compression() const { return compression; }
    std::string get_encryption() const { return encryption; }
};

struct mesh_t {
    qe::cache::QEMeshMode mode = qe::cache::REGULAR;
    qe::cache::QEMeshMode get_mode() const { return mode; }
};

TEST(ConnectionSettingsText, AddDefaultPort)
{
    const std::pair<const char*, const char*> cases[] = {
        {"alpha", "alpha:2193"},   {"alpha:4000", "alpha:4000"}, {"alpha:0", "alpha:0:2193"},
        {"[::1]", "[::1]:2193"},   {"::1", "::1"},               {"", ":2193"},
        {"h:+5", "h:+5"},          {"h:-5", "h:-5"},             {"h:5x", "h:5x:2193"},
        {"h:", "h::2193"},         {"h:2147483647", "h:2147483647"}, {"h:2147483648", "h:2147483648:2193"},
        {"h:-2147483648", "h:-2147483648"}, {"h:+", "h:+:2193"}, {"h: 5", "h: 5:2193"},
        // Without ":" the whole text is the last piece.
        {"4000", "4000"}, {"-5", "-5"}, {"0", "0:2193"},
    };
    for (const auto& [server, expected] : cases)
        EXPECT_EQ(add_default_port(server), expected) << server;
}

TEST(ConnectionSettingsText, SplitQuotedList)
{
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"\"a\",,\"b\"", {"a", "b"}},
        {"a,b", {"a", "b"}},
        {"\"\"a\"b\"\"", {"a\"b"}},
        {" a , b", {" a ", " b"}},
        {"\"\",\",\"", {}},
        {",x,", {"x"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(split_quoted_list(text), expected) << text;
}

class settings_fixture : public cache_fixture {
protected:
    static void SetUpTestSuite() { runtime::gost::engine::create(); }

    void SetUp() override
    {
        cache_fixture::SetUp();
        manager = open_manager();
        settings = std::make_unique<qe_connection_settings_t>(*manager, enterprise, mesh);
    }

    static std::string public_key_text()
    {
        runtime::security::gost_signature_t key;
        key.generate();
        std::string text;
        key.public_text(text);
        return text;
    }

    // A GOST certificate made by openssl, with the key-identifier extension
    // when `uuid` is given.
    std::string certificate(const std::string& name, const std::string& uuid = "")
    {
        const std::string key = scratch / (name + ".key"), pem = scratch / (name + ".pem");
        std::string ext;
        if (!uuid.empty()) {
            char oid[128];
            OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(runtime::security::nid_private_key_uuid), 1);
            ext = std::string(" -addext ") + oid + "=DER:" + cache_test::hex(uuid);
        }
        EXPECT_EQ(run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + key +
                      " 2>/dev/null && openssl req -engine gost -x509 -new -key " + key + " -md_gost94 -subj /CN=" +
                      name + " -days 30 -out " + pem + ext + " 2>/dev/null"),
                  0);
        return get_file(pem);
    }

    // Settings stored in the State as the text gives them, then loaded.
    void load_stored(const std::string& settings_text)
    {
        qe::cache::State* state = manager->store().state();
        ASSERT_TRUE(state->mutable_connection_settings()->ParseFromString(
            protoc_encode("QEConnectionSettings", settings_text)));
        manager->store().write();
        settings->load();
    }

    enterprise_t enterprise;
    mesh_t mesh;
    std::unique_ptr<qe::cache::manager_t> manager;
    std::unique_ptr<qe_connection_settings_t> settings;
};

TEST_F(settings_fixture, ConnectOrderBecomesTheSettings)
{
    const std::string pem = certificate("srv", "11111111-2222-3333-4444-555555555555");
    zv::QEConnection connect;
    connect.set_server("srv.example");
    connect.set_certificate(pem);
    connect.set_login("station");
    connect.set_password("secret");
    connect.set_compress(false);
    connect.set_wrong_public_key(true);
    connect.set_group_id("g");
    settings->apply_connect_request(connect);
    ASSERT_TRUE(settings->has_settings());
    EXPECT_EQ(settings->get_user_cert_ids(), (std::vector<std::string>{"11111111-2222-3333-4444-555555555555"}));
    const connection_params_t params = settings->get_params();
    EXPECT_EQ(params.certificates.size(), 1u);
    EXPECT_EQ(params.login, "");  // a group identifier registers anew
    EXPECT_EQ(params.password, "secret");
    EXPECT_EQ(params.group_id, "g");
    EXPECT_EQ(params.compression, 0);
    EXPECT_EQ(params.encryption, 2);
    EXPECT_EQ(params.protocol_major, 3u);
    EXPECT_EQ(params.protocol_minor, 62u);
    EXPECT_EQ(params.mesh_mode, 0);
    EXPECT_TRUE(params.try_next_server);
    EXPECT_TRUE(params.full_sftp);
    EXPECT_EQ(params.newbie_id.size(), 36u);
    EXPECT_EQ(settings->get_station_id(), "station");
    const std::string stored = open_store(store_path());
    EXPECT_NE(stored.find("connection_settings { version: 1 server: \"srv.example\" login: \"station\" password: "
                          "\"secret\" compress: false group_id: \"g\" certificate:"),
              std::string::npos)
        << stored;
    EXPECT_EQ(stored.find("wrong_public_key"), std::string::npos);
    EXPECT_NE(stored.find("credentials { version: 1 server: \"srv.example:2193\" id: \"station\""), std::string::npos);
    for (const auto& line : sink->lines)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // An order without certificate drops the settings.
    sink->lines.clear();
    connect.clear_certificate();
    try {
        settings->apply_connect_request(connect);
        ADD_FAILURE() << "accepted an order without certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No server certificate provided");
    }
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: new_connect_request: No server certificate provided"}));
    EXPECT_FALSE(settings->has_settings());
    EXPECT_THROW(settings->get_params(), std::runtime_error);
    EXPECT_EQ(settings->get_station_id().size(), 36u);
}

// The order the settings came from changes nothing when it comes again,
// also after registration changed them (credentials granted, the newbie
// flag and the registration data used up); once a reset dropped them from
// the State, it is stored again.
TEST_F(settings_fixture, TheSameOrderAgainChangesNothingWhileStored)
{
    zv::QEConnection connect;
    connect.set_server("srv.example");
    connect.set_certificate(certificate("srv"));
    connect.set_newbie(true);
    connect.set_group_id("g");
    EXPECT_TRUE(settings->apply_connect_request(connect));
    settings->set_credentials("granted", "pw");
    settings->clear_group_and_rate();
    const std::string newbie_id = settings->get_newbie_id();
    EXPECT_FALSE(settings->apply_connect_request(connect));
    EXPECT_EQ(settings->get_newbie_id(), newbie_id);
    EXPECT_EQ(settings->get_station_id(), "granted");

    connect.clear_newbie();
    connect.clear_group_id();
    connect.set_login("granted");
    connect.set_password("pw");
    EXPECT_TRUE(settings->apply_connect_request(connect));
    manager->store().reset_server_state();
    EXPECT_TRUE(settings->apply_connect_request(connect));
    EXPECT_NE(open_store(store_path()).find("connection_settings { version: 1 server: \"srv.example\""),
              std::string::npos);
}

TEST_F(settings_fixture, ParametersFollowTheSettings)
{
    const std::string key = public_key_text();
    const struct {
        const char* name;
        std::string stored;  // QEConnectionSettings text
        std::function<void(const connection_params_t&)> check;
    } cases[] = {
        {"modes from the switches", "version: 1 server: \"h\" compress: true encrypt: false",
         [](const connection_params_t& p) {
             EXPECT_EQ(p.compression, 1);
             EXPECT_EQ(p.encryption, 0);
         }},
        {"keys without certificates ask for 3.0", "version: 1 server: \"h\" public_key: \"" + key + "\"",
         [](const connection_params_t& p) {
             EXPECT_EQ(p.server_keys.size(), 1u);
             EXPECT_EQ(p.protocol_minor, 0u);
         }},
        {"a rate identifier", "version: 1 server: \"h\" login: \"l\" password: \"p\" rate_id: \"r\"",
         [](const connection_params_t& p) {
             EXPECT_EQ(p.login, "l");
             EXPECT_EQ(p.rate_id, "r");
             EXPECT_EQ(p.group_id, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string escaped;
        for (char ch : c.stored)
            escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        load_stored(escaped);
        ASSERT_TRUE(settings->has_settings());
        c.check(settings->get_params());
    }

    // The mesh role from the mesh manager's mode at each build.
    const std::pair<qe::cache::QEMeshMode, int> roles[] = {
        {qe::cache::INVALID_MESH_MODE, -1}, {qe::cache::REGULAR, 0}, {qe::cache::MESH_SLAVE, 1},
        {qe::cache::MESH_MASTER, 2}, {qe::cache::QEMeshMode(7), -1}};
    for (const auto& [mode, role] : roles) {
        mesh.mode = mode;
        settings->clear_group_and_rate();
        EXPECT_EQ(settings->get_params().mesh_mode, role) << mode;
    }
}

TEST_F(settings_fixture, EnterpriseOverrides)
{
    load_stored("version: 1 server: \"own:1\"");
    EXPECT_EQ(settings->get_server(), "own:1");
    enterprise.server = "ent:2";
    EXPECT_EQ(settings->get_server(), "ent:2");

    const std::string key = public_key_text();
    enterprise.pub_key = "\"" + key + "\",,\"" + key + "\"";
    enterprise.cert = certificate("ent", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    enterprise.compression = "1";
    enterprise.encryption = "x";
    const connection_params_t params = settings->get_params();
    EXPECT_EQ(params.server_keys.size(), 2u);
    EXPECT_EQ(params.certificates.size(), 1u);
    EXPECT_EQ(params.protocol_minor, 62u);
    EXPECT_EQ(params.compression, 1);
    EXPECT_EQ(params.encryption, 2);
    EXPECT_EQ(settings->get_server_cert_ids(), (std::vector<std::string>{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}));
    enterprise.cert.clear();
    EXPECT_EQ(settings->get_params().protocol_minor, 0u);
    EXPECT_TRUE(settings->get_server_cert_ids().empty());

    settings.reset();
    settings = std::make_unique<qe_connection_settings_t>(*manager, enterprise, mesh);
    enterprise.server.clear();
    EXPECT_EQ(settings->get_server(), "");
}

TEST_F(settings_fixture, UnusableKeysAndCertificates)
{
    const std::string pem = certificate("same", "12345678-0000-0000-0000-000000000000");
    const std::string plain = certificate("plain");
    std::string bad_key = std::string(600, 'k');
    bad_key[0] = ' ';
    bad_key[1] = '\t';
    auto* stored = manager->store().state()->mutable_connection_settings();
    stored->set_version(1);
    stored->set_server("h");
    stored->add_certificate(pem);
    stored->add_certificate(pem);
    stored->add_certificate(plain);
    stored->add_public_key(bad_key);
    manager->store().write();
    sink->lines.clear();
    settings->load();
    const connection_params_t params = settings->get_params();
    EXPECT_EQ(params.certificates.size(), 2u);
    EXPECT_TRUE(params.server_keys.empty());
    EXPECT_EQ(settings->get_user_cert_ids(),
              (std::vector<std::string>{"12345678-0000-0000-0000-000000000000", "12345678-0000-0000-0000-000000000000"}));
    EXPECT_EQ(lines_with("Cannot use public key: ").size(), 1u);
    EXPECT_EQ(lines_with("Public key content: "),
              (std::vector<std::string>{"Debug: Public key content: [\\040\\011" + std::string(510, 'k') + "...]"}));
    ASSERT_EQ(lines_with("Cannot use certificate: ").size(), 1u);
    // One record, one line: the PEM text's line feeds escaped, the closing one dropped.
    std::string shown = plain.substr(0, plain.find_last_not_of('\n') + 1);
    for (size_t at; (at = shown.find('\n')) != std::string::npos;)
        shown.replace(at, 1, "\\x0A");
    EXPECT_EQ(lines_with("Certificate content: "), (std::vector<std::string>{"Debug: Certificate content: " + shown}));
}

TEST_F(settings_fixture, CredentialsAndNewbieFlag)
{
    qe_credentials_cache_t cache(*manager);
    cache.save("h", {"bare", "pb"});
    cache.save("h:2193", {"ported", "pp"});
    cache.save("k:2193", {"kk", "pk"});

    // Without login and password the bare server's entry wins.
    load_stored("version: 1 server: \"h\"");
    EXPECT_EQ(settings->get_params().login, "bare");
    EXPECT_EQ(settings->get_station_id(), "bare");

    // One of the two alone: the cache is neither read nor written.
    sink->lines.clear();
    load_stored("version: 1 server: \"k\" login: \"only\"");
    EXPECT_EQ(settings->get_params().password, "");
    EXPECT_TRUE(lines_with("credentials").empty());

    // The newbie flag: a new identifier, the server's credentials dropped.
    const std::string before = settings->get_newbie_id();
    load_stored("version: 1 server: \"k\" newbie: true");
    const connection_params_t params = settings->get_params();
    EXPECT_NE(params.newbie_id, before);
    EXPECT_EQ(params.newbie_id, settings->get_newbie_id());
    EXPECT_EQ(params.login, "");
    EXPECT_EQ(lines_with("Removing credentials for: k:2193").size(), 1u);
    EXPECT_TRUE(manager->store().state()->connection_settings().newbie());  // until the settings are saved
    settings->set_credentials("new-id", "new-pw");
    EXPECT_FALSE(manager->store().state()->connection_settings().newbie());
    EXPECT_EQ(settings->get_station_id(), "new-id");
    const std::string stored = open_store(store_path());
    EXPECT_NE(stored.find("server: \"k:2193\" id: \"new-id\" password: \"new-pw\""), std::string::npos) << stored;

    // Registration data goes with the first connection.
    load_stored("version: 1 server: \"k\" group_id: \"g\" rate_id: \"r\"");
    settings->clear_group_and_rate();
    EXPECT_FALSE(manager->store().state()->connection_settings().has_group_id());
    EXPECT_EQ(settings->get_params().rate_id, "");
}

TEST_F(settings_fixture, StoredAndOlderSettings)
{
    load_stored("version: 2 server: \"h\"");
    EXPECT_FALSE(settings->has_settings());
    EXPECT_EQ(lines_with("Warning"),
              (std::vector<std::string>{"Warning: Cannot load connection settings: connection settings: " +
                                        zv::make_error_code(zv::EC_DATA_CORRUPTED).message()}));
    EXPECT_FALSE(manager->store().state()->has_connection_settings());

    // No field: the older "agent-state" file, converted and removed.
    const std::string record =
        "server_host: \"legacy\" login: \"L\" password: \"P\" wrong_public_key: true public_key: \"not a key\"";
    const auto agent_state = [](const std::string& connection) {
        return cache_test::old_archive(
            {"agent-state", cache_test::hex(protoc_encode("DeprecatedQEConnection", connection)),
             cache_test::hex(protoc_encode("DeprecatedQEAgentAppInfo", "state: QE_READY is_connected: true"))});
    };
    put_deprecated(owner.dir() + "/agent-state", agent_state(record));
    sink->lines.clear();
    settings->load();
    ASSERT_TRUE(settings->has_settings());
    EXPECT_FALSE(cache_test::exists(owner.dir() + "/agent-state"));
    EXPECT_EQ(lines_with("Converted connection settings cache").size(), 1u);
    EXPECT_EQ(settings->get_server(), "legacy:2193");
    const std::string stored = open_store(store_path());
    EXPECT_NE(stored.find("connection_settings { version: 1 server: \"legacy:2193\" public_key: \"not a key\" login: "
                          "\"L\" password: \"P\" }"),
              std::string::npos)
        << stored;

    // With a port; a file that does not decode converts nothing.
    const std::string with_port = agent_state(record + " server_port: 80");
    EXPECT_EQ(qe::cache::convert_deprecated_connection(with_port.data(), unsigned(with_port.size())).server(),
              "legacy:80");
    manager->store().state()->clear_connection_settings();
    put_file(owner.dir() + "/agent-state", std::string(40, 'z'));
    sink->lines.clear();
    settings->load();
    EXPECT_FALSE(settings->has_settings());
    EXPECT_EQ(lines_with("Error"),
              (std::vector<std::string>{"Error: Cannot load connection settings from deprecated cache: Digest mismatch"}));
    EXPECT_FALSE(cache_test::exists(owner.dir() + "/agent-state"));
}

// A start on a nearly full disk: loading writes nothing that did not change,
// so the settings and the rest of the State stay, in memory and on disk;
// one that must write (a pending registration) cannot, deletes nothing and
// goes on with the settings in memory.
TEST_F(settings_fixture, NearlyFullDiskAtStartKeepsTheSettings)
{
    const cache_test::small_disk_t disk(owner.dir());
    if (!disk.ready)
        GTEST_SKIP() << "no tmpfs here";
    // The whole State takes two pages, without its settings one.
    qe::cache::State* state = manager->store().state();
    state->mutable_message_queue()->set_version(1);
    state->mutable_message_queue()->set_queue(std::string(2500, 'q'));
    zv::QEConnection connect;
    connect.set_server("srv.example:4000");
    connect.set_certificate(std::string(1500, 'c'));
    connect.set_login("station");
    connect.set_password("secret");
    settings->apply_connect_request(connect);
    const std::string before = get_file(store_path());
    ASSERT_GT(before.size(), 4096u);
    disk.fill_leaving(1);

    // The next start.
    const auto restart = [&] {
        settings.reset();
        manager = open_manager();
        settings = std::make_unique<qe_connection_settings_t>(*manager, enterprise, mesh);
    };
    restart();
    settings->load();
    EXPECT_TRUE(settings->has_settings());
    EXPECT_EQ(settings->get_params().login, "station");
    EXPECT_EQ(get_file(store_path()), before);

    // Stored as a newcomer: the load must write a new identifier.
    ASSERT_EQ(::truncate((owner.dir() + "/.filler").c_str(), 0), 0);
    manager->store().state()->mutable_connection_settings()->set_newbie(true);
    manager->store().write();
    const std::string newcomer = get_file(store_path());
    disk.fill_leaving(1);
    restart();
    sink->lines.clear();
    EXPECT_NO_THROW(settings->load());
    EXPECT_EQ(lines_with("Error: Cannot write cache store: ").size(), 1u);
    EXPECT_TRUE(lines_with("Cannot load connection settings").empty());
    EXPECT_EQ(get_file(store_path()), newcomer);
    EXPECT_TRUE(manager->store().state()->has_connection_settings());
    EXPECT_TRUE(settings->has_settings());
    EXPECT_TRUE(manager->store().unsaved());
}

// An older "agent-state" file converted while the cache cannot write stays
// for the next start; the settings work from memory meanwhile.
TEST_F(settings_fixture, AConversionTheCacheCannotWriteKeepsTheOlderFile)
{
    manager->store().state();
    const std::string path = owner.dir() + "/agent-state";
    put_deprecated(path, cache_test::old_archive({"agent-state",
                                                  cache_test::hex(protoc_encode("DeprecatedQEConnection",
                                                                                "server_host: \"legacy\" login: \"L\"")),
                                                  ""}));
    runtime::file::test_hooks::after_chunk_hook = [](size_t) { throw std::runtime_error("disk gone"); };
    settings->load();
    runtime::file::test_hooks::after_chunk_hook = nullptr;
    EXPECT_TRUE(settings->has_settings());
    EXPECT_EQ(settings->get_server(), "legacy:2193");
    EXPECT_TRUE(cache_test::exists(path));
    EXPECT_EQ(lines_with("Error: Cannot write cache store: disk gone").size(), 1u);
}

// Every installation of the default build reads the files of every other:
// the key text is the build's, not the installation's. The file is made by
// openssl under the text that the default setting gives.
TEST_F(settings_fixture, OlderFileOfAnotherInstallationConverts)
{
    if (std::string(ZV_DEPRECATED_CACHE_KEY) != "Qv3-kAz8")
        GTEST_SKIP() << "built with another deprecated cache key";
    const std::string archive = cache_test::old_archive(
        {"agent-state", cache_test::hex(protoc_encode("DeprecatedQEConnection", "server_host: \"elsewhere\" login: \"L\"")),
         ""});
    ASSERT_EQ(::mkdir(owner.dir().c_str(), 0700), 0);
    put_deprecated(owner.dir() + "/agent-state", archive, false, "3AQ-z8kv");
    settings->load();
    EXPECT_TRUE(lines_with("Error").empty()) << ::testing::PrintToString(sink->lines);
    ASSERT_TRUE(settings->has_settings());
    EXPECT_EQ(settings->get_server(), "elsewhere:2193");
}

}  // namespace
