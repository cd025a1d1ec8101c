// The error message of replies: required code, unknown codes, text and outcome.

#include "schemas/support/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(ErrorMessage, CodeIsRequired) {
  const std::string what_only = bytes({0x12, 0x03, 'a', 'b', 'c'});
  zv::Error error;
  EXPECT_FALSE(error.ParseFromString(what_only));
  ASSERT_TRUE(error.ParsePartialFromString(what_only));
  EXPECT_FALSE(error.has_code());
  EXPECT_EQ(error.what(), "abc");
}

TEST(ErrorMessage, UndefinedCodeGoesToUnknownFields) {
  for (unsigned char code : {14, 39, 46, 86, 103, 126}) {
    SCOPED_TRACE(int(code));
    const std::string wire = bytes({0x08, code});
    zv::Error error;
    EXPECT_FALSE(error.ParseFromString(wire));
    ASSERT_TRUE(error.ParsePartialFromString(wire));
    EXPECT_FALSE(error.has_code());
    const auto& unknown = error.GetReflection()->GetUnknownFields(error);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), code);
    EXPECT_EQ(error.SerializePartialAsString(), wire);
  }
}

TEST(ErrorMessage, ReservedCodesParse) {
  for (unsigned char code : {95, 96, 99, 100, 101}) {
    zv::Error error;
    ASSERT_TRUE(error.ParseFromString(bytes({0x08, code}))) << int(code);
    EXPECT_EQ(error.code(), code);
  }
}

TEST(ErrorMessage, TextAndOutcome) {
  struct row {
    const char* name;
    std::string wire;
    const char* text;
    bool failure;
  };
  const row rows[] = {
      {"code 8 without text", bytes({0x08, 0x08}), "Invalid IPC message format", true},
      {"code 8 with text", bytes({0x08, 0x08, 0x12, 0x04, 'b', 'o', 'o', 'm'}), "boom", true},
      {"code 8 with empty text", bytes({0x08, 0x08, 0x12, 0x00}), "", true},
      {"code 21", bytes({0x08, 21}), "Not enough memory", true},
      {"code 0 with text", bytes({0x08, 0x00, 0x12, 0x01, 'x'}), "x", false},
      {"code 0", bytes({0x08, 0x00}), "Success", false},
      {"no code", bytes({}), "Success", false},
      {"reserved code", bytes({0x08, 95}), "EC_RESERVED_95", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    zv::Error error;
    ASSERT_TRUE(error.ParsePartialFromString(r.wire));
    EXPECT_EQ(zv::zv_error_text(error), r.text);
    EXPECT_EQ(zv::error_is_failure(error), r.failure);
  }
  EXPECT_EQ(zv::zv_error_code_text(static_cast<zv::ErrorCode>(39)), "39");
}

}  // namespace
