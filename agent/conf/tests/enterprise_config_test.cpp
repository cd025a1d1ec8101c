#include "agent/conf/enterprise_config.hpp"

#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <map>
#include <stdexcept>

#include "conf_fakes.hpp"
#include "conf_test_support.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"

namespace {

using section_t = qe::conf::enterprise_section_t;

// The State's three section records with the cache schema's field names and
// numbers, as a dynamic type: the test needs no cache library.
const google::protobuf::Message& state_prototype()
{
    static google::protobuf::DescriptorPool pool;
    static google::protobuf::DynamicMessageFactory factory(&pool);
    static const google::protobuf::Message* prototype = [] {
        google::protobuf::FileDescriptorProto file;
        const bool parsed = google::protobuf::TextFormat::ParseFromString(R"pb(
            name: "enterprise_state.proto" package: "conftest" syntax: "proto2"
            message_type { name: "EnterpriseAgentConfig"
              field { name: "server" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "server_pub_key" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "compression" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "encryption" number: 4 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "orvane_statistics" number: 5 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "without_pub_key" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "wrong_pub_key" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "discovery" number: 8 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "show_srv_messages" number: 9 label: LABEL_OPTIONAL type: TYPE_BOOL }
              field { name: "environment_period" number: 10 label: LABEL_OPTIONAL type: TYPE_UINT64 }
              field { name: "environment_enable" number: 11 label: LABEL_OPTIONAL type: TYPE_BOOL } }
            message_type { name: "EnterpriseNetworkConfig"
              field { name: "server" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "server_pub_key" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "compression" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "encryption" number: 4 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "without_pub_key" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "wrong_pub_key" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "discovery" number: 8 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "find_retry" number: 9 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "find_timeout" number: 10 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "server_cert" number: 11 label: LABEL_OPTIONAL type: TYPE_STRING } }
            message_type { name: "UnixAgentConfig"
              field { name: "stat_interval" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
              field { name: "environment_period" number: 2 label: LABEL_OPTIONAL type: TYPE_UINT64 }
              field { name: "environment_enable" number: 3 label: LABEL_OPTIONAL type: TYPE_BOOL } }
            message_type { name: "State"
              field { name: "version" number: 1 label: LABEL_OPTIONAL type: TYPE_UINT32 }
              field { name: "enterprise_agent" number: 11 label: LABEL_OPTIONAL type: TYPE_MESSAGE
                      type_name: ".conftest.EnterpriseAgentConfig" }
              field { name: "enterprise_network" number: 12 label: LABEL_OPTIONAL type: TYPE_MESSAGE
                      type_name: ".conftest.EnterpriseNetworkConfig" }
              field { name: "unix_agent" number: 13 label: LABEL_OPTIONAL type: TYPE_MESSAGE
                      type_name: ".conftest.UnixAgentConfig" } })pb",
                                                                          &file);
        EXPECT_TRUE(parsed);
        const auto* built = pool.BuildFile(file);
        EXPECT_TRUE(built);
        return factory.GetPrototype(pool.FindMessageTypeByName("conftest.State"));
    }();
    return *prototype;
}

// The owner's side: a State in memory with its written copies, deprecated
// files, and what the connector and certificate manager were asked.
struct fake_owner_t : qe::conf::enterprise_owner_link_t {
    std::unique_ptr<google::protobuf::Message> memory{state_prototype().New()};
    bool directory = true;
    bool write_fails = false;
    bool ca_fails = false;
    std::string written;  // the State as last written, text form
    int writes = 0;
    std::map<std::string, std::string> files;
    std::vector<std::string> removed;
    int reconnects = 0;
    bool authenticated = true;
    boost::signals2::signal<void()> connected;
    std::vector<std::string> ca_files;
    std::vector<bool> keys;

    void need_directory() const
    {
        if (!directory)
            throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "cache manager");
    }
    google::protobuf::Message& state() override
    {
        need_directory();
        return *memory;
    }
    void write_state() override
    {
        need_directory();
        if (write_fails)
            throw std::runtime_error("disk full");
        written = memory->ShortDebugString();
        ++writes;
    }
    bool deprecated_exists(const std::string& name) override
    {
        need_directory();
        return files.count(name);
    }
    void read_deprecated(const std::string& name, const std::function<void(const void*, size_t)>& take) override
    {
        const auto& bytes = files.at(name);
        if (bytes == "unreadable")
            throw std::runtime_error("digest mismatch");
        take(bytes.data(), bytes.size());
    }
    void remove_deprecated(const std::string& name) override
    {
        files.erase(name);
        removed.push_back(name);
    }
    void reconnect() override { ++reconnects; }
    bool session_authenticated() const override { return authenticated; }
    boost::signals2::signal<void()>& sig_connected() override { return connected; }
    void update_ca_file(const std::string& content) override
    {
        if (ca_fails)
            throw std::runtime_error("too many open files");
        ca_files.push_back(content);
    }
    void create_key(bool force) override { keys.push_back(force); }

    // The stored section's text form; "-" when absent.
    std::string section(section_t kind) const
    {
        const auto* field = memory->GetDescriptor()->FindFieldByNumber(static_cast<int>(kind));
        if (!memory->GetReflection()->HasField(*memory, field))
            return "-";
        return memory->GetReflection()->GetMessage(*memory, field).ShortDebugString();
    }
};

struct harness_t {
    agent_log_capture log;
    fake_owner_t owner;
    fake_conf_owner_t root;
    std::shared_ptr<qe_enterprise_config_t> config;
    harness_t()
    {
        root.enterprise = &owner;
        config = qe_enterprise_config_t::create(root);
        config->connect_signals();
    }
};

TEST(EnterpriseConfig, SectionFields)
{
    const struct {
        const char* name;
        section_t kind;
        key_values_t keys;
        const char* stored;
    } cases[] = {
        {"network, every key",
         section_t::network,
         {{"Server", {"a:1", "b:2"}},
          {"ServerPubKey", {"k%S1", "k2"}},
          {"Compression", {"1", "2"}},
          {"Encryption", {"2"}},
          {"Discovery", {"yes"}},
          {"FindRetry", {"3"}},
          {"FindTimeout", {"5"}},
          {"ServerCert", {"c%M1", "c2"}},
          {"Other", {"x"}}},
         R"(server: "a:1 b:2" server_pub_key: "k 1,k2" compression: "1" encryption: "2" discovery: "yes" )"
         R"(find_retry: "3" find_timeout: "5" server_cert: "c, 1,c2")"},
        {"network, empty values are present",
         section_t::network,
         {{"Server", {""}}, {"ServerCert", {"", ""}}},
         R"(server: "" server_cert: ",")"},
        {"network, keys without values are absent", section_t::network, {{"Server", {}}}, ""},
        {"agent, every key",
         section_t::agent,
         {{"server", {"s"}},
          {"ServerPubKey", {"p"}},
          {"Compression", {"0"}},
          {"Encryption", {"1"}},
          {"Discovery", {"no"}},
          {"OrvaneStatistics", {"15"}},
          {"showSrvMessages", {"1"}},
          {"EnvironmentPeriod", {"18446744073709551615"}},
          {"EnvironmentEnable", {"true"}},
          {"FindRetry", {"7"}},
          {"ServerCert", {"c"}}},
         R"(server: "s" server_pub_key: "p" compression: "0" encryption: "1" orvane_statistics: "15" )"
         R"(discovery: "no" show_srv_messages: true environment_period: 18446744073709551615 )"
         R"(environment_enable: false)"},
        {"agent, showSrvMessages true is not 1",
         section_t::agent,
         {{"showSrvMessages", {"true"}}},
         "show_srv_messages: false"},
        {"unix agent",
         section_t::unix_agent,
         {{"OrvaneStatistics", {"30", "40"}}, {"EnvironmentPeriod", {"0"}}, {"EnvironmentEnable", {"1"}}},
         R"(stat_interval: "30" environment_period: 0 environment_enable: true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h;
        const auto section = one_node_config(c.keys);
        switch (c.kind) {
        case section_t::network:
            h.config->parse_network_config(section);
            break;
        case section_t::agent:
            h.config->parse_agent_config(section);
            break;
        case section_t::unix_agent:
            h.config->parse_unix_agent_config(section);
            break;
        }
        EXPECT_EQ(h.owner.section(c.kind), c.stored);
        EXPECT_EQ(h.owner.writes, 1);
        EXPECT_EQ(h.owner.written, h.owner.memory->ShortDebugString());
    }
}

TEST(EnterpriseConfig, NewSectionReplacesTheStoredOne)
{
    harness_t h;
    h.config->set_network_config(one_node_config({{"FindRetry", {"3"}}, {"Server", {"a"}}}));
    h.config->set_network_config(one_node_config({{"Server", {"a"}}}));
    EXPECT_EQ(h.owner.section(section_t::network), R"(server: "a")");
    EXPECT_EQ(h.owner.ca_files, (std::vector<std::string>{"", ""}));
}

TEST(EnterpriseConfig, MalformedValuesLeaveTheStateAlone)
{
    const struct {
        const char* name;
        section_t kind;
        key_values_t keys;
    } cases[] = {
        {"negative period", section_t::agent, {{"EnvironmentPeriod", {"-1"}}}},
        {"period with letters", section_t::unix_agent, {{"EnvironmentPeriod", {"30x"}}}},
        {"period beyond 64 bits", section_t::agent, {{"EnvironmentPeriod", {"18446744073709551616"}}}},
        {"bad escape in a certificate", section_t::network, {{"Server", {"new"}}, {"ServerCert", {"ok", "%QQ"}}}},
        {"bad escape in a key", section_t::agent, {{"ServerPubKey", {"%"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h;
        h.config->set_network_config(one_node_config({{"Server", {"old"}}}));
        h.config->set_unix_agent_config(one_node_config({{"EnvironmentPeriod", {"5"}}}));
        const std::string before = h.owner.memory->ShortDebugString();
        const int reconnects = h.owner.reconnects;
        const auto section = one_node_config(c.keys);
        EXPECT_ANY_THROW(c.kind == section_t::network ? h.config->set_network_config(section)
                         : c.kind == section_t::agent ? h.config->set_agent_config(section)
                                                      : h.config->set_unix_agent_config(section));
        EXPECT_EQ(h.owner.memory->ShortDebugString(), before);
        EXPECT_EQ(h.owner.reconnects, reconnects);
        EXPECT_EQ(h.owner.ca_files.size(), 1u);
    }
}

TEST(EnterpriseConfig, GetterPrecedence)
{
    const struct {
        const char* name;
        key_values_t network, agent, unix_agent;  // first key "-": no such section
        std::vector<std::string> texts;           // server, pub key, cert, compression, encryption, discovery,
                                                  // find retry, find timeout, stat interval
        bool show;
        uint64_t period;
        bool enable;
    } cases[] = {
        {"nothing stored",
         {{"-", {}}},
         {{"-", {}}},
         {{"-", {}}},
         {"", "", "", "", "", "", "", "", ""},
         false,
         0,
         false},
        {"network over agent",
         {{"Server", {"n"}},
          {"ServerPubKey", {"np"}},
          {"Compression", {"1"}},
          {"Encryption", {"1"}},
          {"Discovery", {"nd"}},
          {"FindRetry", {"2"}},
          {"FindTimeout", {"3"}},
          {"ServerCert", {"nc"}}},
         {{"Server", {"a"}},
          {"ServerPubKey", {"ap"}},
          {"Compression", {"2"}},
          {"Encryption", {"2"}},
          {"Discovery", {"ad"}},
          {"OrvaneStatistics", {"10"}},
          {"showSrvMessages", {"1"}},
          {"EnvironmentPeriod", {"30"}},
          {"EnvironmentEnable", {"1"}}},
         {{"OrvaneStatistics", {"20"}}, {"EnvironmentPeriod", {"40"}}, {"EnvironmentEnable", {"0"}}},
         {"n", "np", "nc", "1", "1", "nd", "2", "3", "20"},
         true,
         40,
         false},
        {"agent fills in, never for retry, timeout and certificate",
         {{"Other", {"x"}}},
         {{"Server", {"a"}},
          {"ServerPubKey", {"ap"}},
          {"Compression", {"2"}},
          {"Encryption", {"0"}},
          {"Discovery", {"ad"}},
          {"OrvaneStatistics", {"10"}},
          {"FindRetry", {"9"}},
          {"FindTimeout", {"9"}},
          {"ServerCert", {"ac"}},
          {"EnvironmentPeriod", {"30"}},
          {"EnvironmentEnable", {"1"}}},
         {{"Other", {"x"}}},
         {"a", "ap", "", "2", "0", "ad", "", "", "10"},
         false,
         30,
         true},
        {"an empty network server does not fall back",
         {{"Server", {""}}},
         {{"Server", {"a"}}},
         {{"-", {}}},
         {"", "", "", "", "", "", "", "", ""},
         false,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness_t h;
        if (c.network[0].first != "-")
            h.config->set_network_config(one_node_config(c.network));
        if (c.agent[0].first != "-")
            h.config->set_agent_config(one_node_config(c.agent));
        if (c.unix_agent[0].first != "-")
            h.config->set_unix_agent_config(one_node_config(c.unix_agent));
        const auto& e = *h.config;
        EXPECT_EQ((std::vector<std::string>{e.get_server(), e.get_server_pub_key(), e.get_server_cert(),
                                            e.get_compression(), e.get_encryption(), e.get_discovery(),
                                            e.get_find_retry(), e.get_find_timeout(), e.get_stat_interval()}),
                  c.texts);
        EXPECT_EQ(e.get_show_srv_messages(), c.show);
        EXPECT_EQ(e.get_environment_period(), c.period);
        EXPECT_EQ(e.get_environment_enable(), c.enable);
    }
}

TEST(EnterpriseConfig, Reconnections)
{
    harness_t h;
    const auto network = one_node_config({{"Server", {"n"}}, {"Compression", {"1"}}});
    h.config->set_network_config(network);
    EXPECT_EQ(h.owner.reconnects, 1);
    h.config->set_network_config(network);
    EXPECT_EQ(h.owner.reconnects, 1) << "the same section again";
    h.config->set_network_config(one_node_config({{"Server", {"n"}}}));
    EXPECT_EQ(h.owner.reconnects, 2) << "a key less is a change";

    h.config->set_agent_config(one_node_config({{"Server", {"a"}}}));
    EXPECT_EQ(h.owner.reconnects, 2) << "the network section decides the server";

    h.config->set_network_config(one_node_config({{"Compression", {"1"}}}));
    EXPECT_EQ(h.owner.reconnects, 3);
    h.config->set_agent_config(one_node_config({{"Server", {"a"}}}));
    EXPECT_EQ(h.owner.reconnects, 3) << "agent server unchanged";
    h.config->set_agent_config(one_node_config({{"Server", {"b"}}}));
    EXPECT_EQ(h.owner.reconnects, 4);
    h.config->set_agent_config(one_node_config({{"Discovery", {"1"}}}));
    EXPECT_EQ(h.owner.reconnects, 4) << "no agent server";
    EXPECT_EQ(h.config->get_server(), "");
    h.config->set_unix_agent_config(one_node_config({{"OrvaneStatistics", {"1"}}}));
    EXPECT_EQ(h.owner.reconnects, 4);
    EXPECT_EQ(h.log.take(),
              (lines_t{"Debug: New enterprise network configuration", "Debug: New enterprise network configuration",
                       "Debug: New enterprise network configuration", "Debug: New enterprise agent configuration",
                       "Debug: New enterprise network configuration", "Debug: New enterprise agent configuration",
                       "Debug: New enterprise agent configuration", "Debug: New enterprise agent configuration",
                       "Debug: New unix agent configuration"}));
}

TEST(EnterpriseConfig, ServerCertificateChange)
{
    harness_t h;
    const std::string fp_a = "SHA-256 ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
    h.config->set_network_config(one_node_config({{"ServerCert", {"a"}}}));
    EXPECT_EQ(h.owner.ca_files, std::vector<std::string>{"a"});
    EXPECT_TRUE(h.config->key_renewal_pending());
    EXPECT_EQ(h.log.take(), (lines_t{"Debug: New enterprise network configuration",
                                     "Warning: Server certificate changed: none -> " + fp_a}));
    h.owner.connected();
    h.owner.connected();
    EXPECT_EQ(h.owner.keys, std::vector<bool>{true}) << "once, forced";

    h.config->set_network_config(one_node_config({{"ServerCert", {"b%M", "c"}}}));
    EXPECT_EQ(h.owner.ca_files.back(), "b c");
    h.config->set_network_config(one_node_config({{"ServerCert", {"b%M", "c"}}}));
    EXPECT_FALSE(h.config->key_renewal_pending()) << "an unchanged certificate clears the pending renewal";
    h.owner.connected();
    EXPECT_EQ(h.owner.keys.size(), 1u);

    // Over a session whose server is not authenticated the anchors stay.
    h.log.take();
    h.owner.authenticated = false;
    h.config->set_network_config(
        one_node_config({{"ServerCert", {"evil"}}, {"ServerPubKey", {"evil"}}, {"Server", {"s"}}}));
    EXPECT_EQ(h.owner.section(section_t::network), R"(server: "s" server_cert: "b, ,c")");
    EXPECT_EQ(h.owner.ca_files.back(), "b c");
    EXPECT_FALSE(h.config->key_renewal_pending());
    h.config->set_agent_config(one_node_config({{"ServerPubKey", {"evil"}}}));
    EXPECT_EQ(h.owner.section(section_t::agent), "");
    EXPECT_EQ(h.log.take(),
              (lines_t{"Debug: New enterprise network configuration",
                       "Warning: Server keys of the enterprise network configuration ignored: the session's server "
                       "is not authenticated",
                       "Debug: New enterprise agent configuration",
                       "Warning: Server keys of the enterprise agent configuration ignored: the session's server "
                       "is not authenticated"}));
    h.owner.connected();
    EXPECT_EQ(h.owner.keys.size(), 1u);

    h.owner.authenticated = true;
    h.config->set_network_config(one_node_config({{"ServerCert", {""}}}));
    EXPECT_TRUE(h.config->key_renewal_pending());
    h.owner.connected();
    EXPECT_EQ(h.owner.keys.size(), 2u);
}

TEST(EnterpriseConfig, DeprecatedFiles)
{
    auto bytes_of = [](const char* type, const char* text) {
        std::unique_ptr<google::protobuf::Message> message(
            state_prototype()
                .GetReflection()
                ->GetMessage(state_prototype(), state_prototype().GetDescriptor()->FindFieldByName(type))
                .New());
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get()));
        return message->SerializeAsString();
    };
    {
        harness_t h;
        h.owner.files = {{"enterprise-config", bytes_of("enterprise_agent", R"(server: "a")")},
                         {"enterprise-network-config", "\xff\xff\xff"},
                         {"enterprise-unix-config", bytes_of("unix_agent", R"(stat_interval: "9")")}};
        h.config->load(true);
        EXPECT_EQ(h.owner.section(section_t::agent), R"(server: "a")");
        EXPECT_EQ(h.owner.section(section_t::network), "-");
        EXPECT_EQ(h.owner.section(section_t::unix_agent), R"(stat_interval: "9")");
        EXPECT_EQ(h.owner.removed, (std::vector<std::string>{"enterprise-config", "enterprise-network-config",
                                                             "enterprise-unix-config"}));
        EXPECT_EQ(
            h.log.lines(),
            (lines_t{"Debug: Converted enterprise agent cache",
                     "Error: Cannot load network config from deprecated cache: network config: Data file corrupted",
                     "Debug: Converted unix agent cache"}));
        EXPECT_EQ(h.owner.writes, 2);
    }
    {
        harness_t h;  // an unreadable file, an older section replaced, a later pass
        h.config->set_unix_agent_config(one_node_config({{"OrvaneStatistics", {"1"}}}));
        h.owner.files = {{"enterprise-config", "unreadable"},
                         {"enterprise-unix-config", bytes_of("unix_agent", R"(stat_interval: "9")")}};
        h.config->load(false);
        EXPECT_EQ(h.owner.files.size(), 2u) << "only the first pass converts";
        h.log.take();
        h.config->load(true);
        EXPECT_EQ(h.owner.section(section_t::unix_agent), R"(stat_interval: "9")");
        EXPECT_TRUE(h.owner.files.empty());
        EXPECT_EQ(h.log.lines(), (lines_t{"Error: Cannot load enterprise agent from deprecated cache: digest mismatch",
                                          "Debug: Converted unix agent cache"}));
    }
    {
        harness_t h;  // all three stored: the files stay
        h.config->set_agent_config(one_node_config({}));
        h.config->set_network_config(one_node_config({}));
        h.config->set_unix_agent_config(one_node_config({}));
        h.owner.files = {{"enterprise-config", "unreadable"}};
        h.config->load(true);
        EXPECT_EQ(h.owner.files.size(), 1u);
    }
}

TEST(EnterpriseConfig, NoCacheDirectory)
{
    harness_t h;
    h.owner.directory = false;
    const auto section = one_node_config({{"Server", {"s"}}});
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"get_server", [&] { h.config->get_server(); }},
        {"get_server_pub_key", [&] { h.config->get_server_pub_key(); }},
        {"get_server_cert", [&] { h.config->get_server_cert(); }},
        {"get_compression", [&] { h.config->get_compression(); }},
        {"get_encryption", [&] { h.config->get_encryption(); }},
        {"get_discovery", [&] { h.config->get_discovery(); }},
        {"get_find_retry", [&] { h.config->get_find_retry(); }},
        {"get_find_timeout", [&] { h.config->get_find_timeout(); }},
        {"get_stat_interval", [&] { h.config->get_stat_interval(); }},
        {"get_show_srv_messages", [&] { h.config->get_show_srv_messages(); }},
        {"get_environment_period", [&] { h.config->get_environment_period(); }},
        {"get_environment_enable", [&] { h.config->get_environment_enable(); }},
        {"set_network_config", [&] { h.config->set_network_config(section); }},
        {"set_agent_config", [&] { h.config->set_agent_config(section); }},
        {"set_unix_agent_config", [&] { h.config->set_unix_agent_config(section); }},
        {"load", [&] { h.config->load(true); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), zv::EC_INVALID_STATE) << name;
        }
    }
    EXPECT_EQ(h.owner.reconnects, 0);
}

TEST(EnterpriseConfig, FailingSectionPutsThePreviousBack)
{
    harness_t h;
    h.config->set_network_config(one_node_config({{"Server", {"old"}}, {"ServerCert", {"c1"}}}));
    h.owner.connected();
    h.log.take();
    const int reconnects = h.owner.reconnects;

    int passes = 0;
    const auto failing_once = [&] {
        if (++passes == 1)
            throw_system_error(zv::make_error_code(zv::EC_BAD_CONFIG), "");
    };
    EXPECT_FALSE(h.config->reconfigure(section_t::network,
                                       one_node_config({{"Server", {"new"}}, {"ServerCert", {"c2"}}}), failing_once))
        << "a refused section is not worth taking again";
    EXPECT_EQ(passes, 2) << "the pass runs again with the previous section";
    EXPECT_EQ(h.owner.section(section_t::network), R"(server: "old" server_cert: "c1")");
    EXPECT_EQ(h.owner.written, h.owner.memory->ShortDebugString());
    EXPECT_EQ(h.owner.ca_files.back(), "c1");
    EXPECT_EQ(h.owner.reconnects, reconnects + 2) << "to the new server, then back";
    EXPECT_FALSE(h.config->key_renewal_pending());
    const auto lines = h.log.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Debug: Starting reconfiguration with new enterprise network configuration");
    EXPECT_EQ(lines.back().rfind("Error: Cannot apply enterprise network configuration: ", 0), 0u) << lines.back();

    // A pass that keeps failing, a section that does not store, a write that fails.
    const auto always = [&] {
        ++passes;
        throw std::runtime_error("broken");
    };
    EXPECT_FALSE(h.config->reconfigure(section_t::agent, one_node_config({{"Server", {"a"}}}), always));
    EXPECT_EQ(h.owner.section(section_t::agent), "-");
    EXPECT_EQ(h.log.take().back(), "Error: Cannot apply previous enterprise agent configuration: broken");

    passes = 0;
    EXPECT_FALSE(
        h.config->reconfigure(section_t::unix_agent, one_node_config({{"EnvironmentPeriod", {"-5"}}}), failing_once));
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(h.owner.section(section_t::unix_agent), "-");

    h.owner.write_fails = true;
    EXPECT_TRUE(
        h.config->reconfigure(section_t::unix_agent, one_node_config({{"EnvironmentPeriod", {"5"}}}), failing_once))
        << "the cache could not keep it: worth taking again";
    EXPECT_EQ(h.owner.section(section_t::unix_agent), "-") << "the State in memory is put back too";
    EXPECT_EQ(passes, 0);
}

// A local file the section needs that cannot be written (the cache, the CA
// file) leaves the section out for a local fault; taken again once the
// files can be written, the section is stored and its pass runs.
TEST(EnterpriseConfig, ASectionLeftOutForALocalFaultIsTakenAgain)
{
    harness_t h;
    h.config->set_network_config(one_node_config({{"Server", {"old"}}, {"ServerCert", {"c1"}}}));
    const auto section = one_node_config({{"Server", {"new"}}, {"ServerCert", {"c2"}}});
    int passes = 0;
    const auto pass = [&] { ++passes; };
    for (bool* fault : {&h.owner.write_fails, &h.owner.ca_fails}) {
        *fault = true;
        EXPECT_TRUE(h.config->reconfigure(section_t::network, section, pass));
        EXPECT_EQ(h.owner.section(section_t::network), R"(server: "old" server_cert: "c1")");
        EXPECT_EQ(passes, 0);
        *fault = false;
    }
    EXPECT_FALSE(h.config->reconfigure(section_t::network, section, pass));
    EXPECT_EQ(h.owner.section(section_t::network), R"(server: "new" server_cert: "c2")");
    EXPECT_EQ(h.owner.written, h.owner.memory->ShortDebugString());
    EXPECT_EQ(h.owner.ca_files.back(), "c2");
    EXPECT_EQ(passes, 1);
}

}  // namespace
