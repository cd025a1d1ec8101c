// Administrator messages from the command's texts: the logo's base64, the
// acquisition time, and the text fields set even when empty.

#include "schemas/support/admin_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Base64Decode, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"Zg==", "f"},         {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const auto& [text, bytes] : vectors) EXPECT_EQ(zv::base64_decode(text), std::string(bytes)) << text;
  EXPECT_EQ(zv::base64_decode("AP8+/w=="), std::string("\x00\xff\x3e\xff", 4));
  EXPECT_EQ(zv::base64_decode("Qk0AAA=="), std::string("BM\x00\x00", 4));
}

TEST(Base64Decode, RefusesAnythingElse) {
  for (const char* text : {"Zg=", "Zm9vY", "Zm9vYmF", "Zm9v\n", "Zm 9v", " Zm9v", "Zm9-", "Zm9_", "Zg=a", "Z===",
                           "====", "=Zm9", "Zm=v", "Zm9vYg==Zm9v", "Zm9v===="}) {
    EXPECT_EQ(zv::base64_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(zv::base64_decode(std::string("Zm\0v", 4)), std::nullopt);
}

TEST(DecimalU64, RefusesSignsAndOverflow) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"18446744073709551615", 18446744073709551615ull},
      {"007", 7},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(zv::parse_decimal_u64(text), value) << text;
}

zv::admin_message_texts texts_with(std::string_view logo, std::string_view time = "1700000000") {
  return {"http://logo", "Logo", logo, "http://link", "Link", "Update tonight", time};
}

TEST(AdminMessage, LogoTexts) {
  struct row {
    const char* logo;
    bool has_logo;
    const char* bytes;
    bool undecodable;
  };
  const row rows[] = {
      {"-", false, "", false},
      {"Qk0=", true, "BM", false},
      {"", true, "", false},  // empty base64 decodes to no bytes
      {"Qk0AA", false, "", true},  // five characters
      {"Qk0*", false, "", true},
      {"--", false, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.logo);
    const auto built = zv::build_admin_message(texts_with(r.logo));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->message.has_logotype_bmp_file(), r.has_logo);
    EXPECT_EQ(built->message.logotype_bmp_file(), r.bytes);
    EXPECT_EQ(built->logo_undecodable, r.undecodable);
    EXPECT_TRUE(built->message.IsInitialized());  // stored even without its logo
  }
}

TEST(AdminMessage, FieldsAndTime) {
  const auto built = zv::build_admin_message(texts_with("-"));
  ASSERT_TRUE(built.has_value());
  const zv::Message& message = built->message;
  EXPECT_EQ(message.acquisition_time(), 1700000000u);
  EXPECT_EQ(message.message(), "Update tonight");
  EXPECT_EQ(message.logotype_url(), "http://logo");
  EXPECT_EQ(message.logotype_text(), "Logo");
  EXPECT_EQ(message.link_url(), "http://link");
  EXPECT_EQ(message.link_text(), "Link");

  const auto empty = zv::build_admin_message({"", "", "-", "", "", "", "0"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->message.has_acquisition_time());
  EXPECT_TRUE(empty->message.has_message());
  EXPECT_TRUE(empty->message.has_logotype_url());
  EXPECT_TRUE(empty->message.has_link_text());
  EXPECT_EQ(empty->message.SerializeAsString(), std::string("\x08\x00\x12\x00\x1a\x00\x22\x00\x32\x00\x3a\x00", 12));

  for (const char* time : {"-1", "", "soon", "18446744073709551616"})
    EXPECT_FALSE(zv::build_admin_message(texts_with("-", time)).has_value()) << time;
}

}  // namespace
