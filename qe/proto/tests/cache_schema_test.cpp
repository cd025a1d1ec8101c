// The cache records on the wire, checked against protoc's own encoding.

#include "qe/proto/cache.pb.h"

#include <gtest/gtest.h>

#include <string>

#include "cache_protoc.hpp"

namespace {

using cache_test::protoc_decode;
using cache_test::protoc_encode;

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

TEST(CacheSchema, GoldenBytes)
{
    qe::cache::State state;
    state.set_version(1);
    EXPECT_EQ(state.SerializeAsString(), bytes({0x08, 0x01}));
    EXPECT_EQ(protoc_encode("State", "version: 1"), bytes({0x08, 0x01}));

    qe::cache::ConfOverlayState overlay;
    overlay.set_server("s");
    EXPECT_EQ(overlay.SerializeAsString(), bytes({0xA2, 0x06, 0x01, 0x73}));

    // Records whose bytes protoc makes from their text form.
    const struct {
        const char* type;
        const char* text;
    } cases[] = {
        {"State", "version: 1 newbie_id { version: 1 id: \"x\" } env_storage { storage { key: \"a\" value { entry "
                  "{ key: 5 value: \"v\" } } } }"},
        {"QEConnectionSettings", "version: 1 server: \"h:2193\" public_key: \"k1\" public_key: \"k2\" newbie: "
                                 "false certificate: \"pem\" mesh_mode: MESH_MASTER"},
        {"CredentialsCache", "version: 1 credentials { version: 1 server: \"s:1\" id: \"i\" password: \"p\" }"},
        {"Container", "version: 1 metadata: \"\\010\\001\" payload: \"0123456789abcdef\""},
        {"DeprecatedQEAgentAppInfo", "state: QE_MOBILE ec: EC_DATA_CORRUPTED is_connected: true managed_apps: "
                                     "APP_TALVID"},
    };
    for (const auto& c : cases) {
        const std::string wire = protoc_encode(c.type, c.text);
        const auto* type = qe::cache::State::descriptor()->file()->FindMessageTypeByName(c.type);
        ASSERT_NE(type, nullptr) << c.type;
        std::unique_ptr<google::protobuf::Message> parsed(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
        ASSERT_TRUE(parsed->ParseFromString(wire)) << c.type;
        EXPECT_EQ(parsed->SerializeAsString(), wire) << c.type;
    }
}

TEST(CacheSchema, RequiredFieldsAndDefaults)
{
    qe::cache::State state;
    // An empty my_info without its version, and one nested in a valid State.
    EXPECT_FALSE(state.ParseFromString(bytes({0x12, 0x00})));
    EXPECT_FALSE(state.ParseFromString(bytes({0x08, 0x01, 0x12, 0x00})));
    EXPECT_TRUE(state.ParseFromString(bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x01})));
    // A repeated element and a nested record without their required fields.
    EXPECT_FALSE(state.ParseFromString(protoc_encode("State", "version: 1 credentials_cache { version: 1 "
                                                              "credentials { server: \"s\" } }")));
    EXPECT_FALSE(state.ParseFromString(
        protoc_encode("State", "version: 1 repository_state { version: 2 repository { product { name: \"p\" } } }")));

    qe::cache::DeprecatedQEConnection old;
    EXPECT_EQ(old.server_port(), 2193u);
    EXPECT_FALSE(old.has_server_port());
    qe::cache::QEConnectionSettings settings;
    EXPECT_FALSE(settings.newbie());
    EXPECT_EQ(settings.mesh_mode(), qe::cache::INVALID_MESH_MODE);
    qe::cache::DeprecatedQEAgentAppInfo info;
    EXPECT_EQ(info.state(), qe::cache::QE_STANDALONE);
    EXPECT_EQ(qe::cache::QEMeshMode_Name(qe::cache::MESH_SLAVE), "MESH_SLAVE");
}

TEST(CacheSchema, UnknownValuesAreKept)
{
    // MyInfo{version 1, state 7}: out of the enum's range.
    const std::string wire = bytes({0x08, 0x01, 0x10, 0x07});
    qe::cache::MyInfo info;
    ASSERT_TRUE(info.ParseFromString(wire));
    EXPECT_FALSE(info.has_state());
    EXPECT_EQ(info.state(), qe::cache::MyInfo::STANDALONE);
    EXPECT_EQ(info.SerializeAsString(), wire);
    info.set_server("s");
    EXPECT_EQ(info.SerializeAsString(), bytes({0x08, 0x01, 0x1A, 0x01, 0x73, 0x10, 0x07}));

    // An undeclared field and a field of another wire type survive inside State.
    const std::string odd = bytes({0x08, 0x01, 0xF8, 0x01, 0x09, 0x10, 0x05});
    qe::cache::State state;
    ASSERT_TRUE(state.ParseFromString(odd));
    EXPECT_FALSE(state.has_my_info());
    EXPECT_EQ(state.SerializeAsString(), odd);
    EXPECT_NE(protoc_decode("State", odd).find("31: 9"), std::string::npos);
}

TEST(CacheSchema, MergeAndCopy)
{
    qe::cache::State a, b;
    a.set_version(1);
    a.mutable_connection_settings()->set_version(1);
    a.mutable_connection_settings()->add_public_key("k1");
    a.mutable_connection_settings()->set_server("old");
    b.set_version(1);
    b.mutable_connection_settings()->set_version(1);
    b.mutable_connection_settings()->add_public_key("k2");
    b.mutable_connection_settings()->set_server("new");
    (*b.mutable_env_storage()->mutable_storage())["c"].mutable_entry()->insert({1, "x"});
    a.MergeFrom(b);
    EXPECT_EQ(a.connection_settings().server(), "new");
    ASSERT_EQ(a.connection_settings().public_key_size(), 2);
    EXPECT_EQ(a.env_storage().storage().at("c").entry().at(1), "x");
    a.CopyFrom(a);
    EXPECT_EQ(a.connection_settings().public_key_size(), 2);
    a.CopyFrom(b);
    EXPECT_EQ(a.connection_settings().public_key_size(), 1);
}

}  // namespace
