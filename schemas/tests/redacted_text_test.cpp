// Debug dumps mask passwords at any depth and leave everything else as the
// text format prints it.

#include "schemas/support/redacted_text.hpp"

#include "schemas/proxy.pb.h"
#include "schemas/qeconnection.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace gp = google::protobuf;

const std::string secret = "s3cr3t-P\xc3\xa4sswort\x01";

TEST(RedactedText, ConnectionOrderNeverShowsThePasswordOrCertificate) {
  zv::QEConnection order;
  order.set_server("srv.example:2193");
  order.set_certificate("-----BEGIN CERTIFICATE-----");
  order.set_login("station-1");
  order.set_password(secret);
  order.set_newbie(true);
  const zv::QEConnection before = order;
  for (const std::string& dump : {zv::redacted_text(order), zv::redacted_short_text(order)}) {
    SCOPED_TRACE(dump);
    EXPECT_EQ(dump.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(dump.find("sswort"), std::string::npos);
    EXPECT_NE(dump.find("password: \"***\""), std::string::npos);
    EXPECT_EQ(dump.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(dump.find("certificate: \"***\""), std::string::npos);
    EXPECT_NE(dump.find("login: \"station-1\""), std::string::npos);
    EXPECT_NE(dump.find("server: \"srv.example:2193\""), std::string::npos);
    EXPECT_NE(dump.find("newbie: true"), std::string::npos);
  }
  EXPECT_EQ(order.password(), secret);  // the message itself is untouched
  EXPECT_EQ(order.SerializeAsString(), before.SerializeAsString());
}

TEST(RedactedText, FormsMatchTheTextFormatOutsideSecrets) {
  zv::Proxy proxy;
  proxy.set_type(zv::Proxy::PROXY_TYPE_HTTP);
  proxy.set_host("proxy");
  proxy.set_port(3128);
  proxy.set_user("u");
  EXPECT_EQ(zv::redacted_short_text(proxy), proxy.ShortDebugString());
  EXPECT_EQ(zv::redacted_text(proxy), proxy.DebugString());
  proxy.set_password("");
  EXPECT_EQ(zv::redacted_short_text(proxy),
            "type: PROXY_TYPE_HTTP host: \"proxy\" port: 3128 user: \"u\" password: \"***\"");
  EXPECT_EQ(zv::redacted_short_text(zv::Proxy()), "");
}

// A schema built here: passwords nested in a message, a repeated message and
// a repeated string, beside a field whose name only contains the word.
TEST(RedactedText, PasswordsAtAnyDepthAndInRepeatedFields) {
  gp::FileDescriptorProto file;
  ASSERT_TRUE(gp::TextFormat::ParseFromString(
      R"pb(name: "redaction_probe.proto" package: "probe" syntax: "proto2"
           message_type {
             name: "Credentials"
             field { name: "login" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
             field { name: "password" number: 2 label: LABEL_REPEATED type: TYPE_BYTES }
           }
           message_type {
             name: "Outer"
             field { name: "one" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Credentials" }
             field { name: "many" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".probe.Credentials" }
             field { name: "password_hint" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING }
           })pb",
      &file));
  gp::DescriptorPool pool;
  const auto* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  gp::DynamicMessageFactory factory(&pool);
  std::unique_ptr<gp::Message> outer(factory.GetPrototype(built->FindMessageTypeByName("Outer"))->New());
  ASSERT_TRUE(gp::TextFormat::ParseFromString(
      R"pb(one { login: "a" password: "first-secret" password: "second-secret" }
           many { password: "third-secret" } many { login: "b" }
           password_hint: "shown")pb",
      outer.get()));
  const std::string expected =
      "one { login: \"a\" password: \"***\" password: \"***\" } many { password: \"***\" } many { login: \"b\" } "
      "password_hint: \"shown\"";
  EXPECT_EQ(zv::redacted_short_text(*outer), expected);

  // Unknown fields (a newer peer's, or a secret the schema does not name)
  // are left out at every depth.
  const auto* reflection = outer->GetReflection();
  reflection->MutableUnknownFields(outer.get())->AddLengthDelimited(15, "top-secret");
  reflection->MutableUnknownFields(outer.get())->AddVarint(16, 7);
  gp::Message* one = reflection->MutableMessage(outer.get(), outer->GetDescriptor()->FindFieldByName("one"));
  one->GetReflection()->MutableUnknownFields(one)->AddLengthDelimited(9, "password: \"deep-secret\"");
  one->GetReflection()->MutableUnknownFields(one)->AddGroup(10)->AddLengthDelimited(1, "grouped-secret");
  EXPECT_EQ(zv::redacted_short_text(*outer), expected);
  EXPECT_EQ(zv::redacted_text(*outer).find("secret"), std::string::npos);
  EXPECT_NE(outer->DebugString().find("top-secret"), std::string::npos);  // the dump's copy lost them, not the message
}

}  // namespace
