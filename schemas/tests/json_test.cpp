// JSON texts of the scan comment and of the executable description.

#include "schemas/support/json_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SchemaJson, ScanCommentIsCompactObjectWithTypeName) {
  const std::pair<zv::QeskanType, const char*> cases[] = {
      {zv::QESKAN_FAST, R"({"type":"QESKAN_FAST"})"},
      {zv::QESKAN_FULL, R"({"type":"QESKAN_FULL"})"},
      {zv::QESKAN_CUSTOM, R"({"type":"QESKAN_CUSTOM"})"},
      {zv::QESKAN_SCHEDULED, R"({"type":"QESKAN_SCHEDULED"})"},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(zv::qeskan_comment_json(type), json);
}

TEST(SchemaJson, ExecutableDescription) {
  zv::AppExeInfo info;
  EXPECT_EQ(zv::app_exe_info_json(info), "{}");

  info.set_version("1.0.0");
  info.set_install_time(1700000000);
  info.set_modification_time(18446744073709551615u);
  info.set_exe_size(4096);
  info.set_exe_md5(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  info.set_exe_owner("root");
  EXPECT_EQ(zv::app_exe_info_json(info),
            R"({"version":"1.0.0","installTime":"1700000000","modificationTime":"18446744073709551615",)"
            R"("exeSize":"4096","exeMd5":"ABEiM0RVZneImaq7zN3u/w==","exeOwner":"cm9vdA=="})");

  zv::AppExeInfo only_size;
  only_size.set_exe_size(0);  // set fields print even when they hold zero
  EXPECT_EQ(zv::app_exe_info_json(only_size), R"({"exeSize":"0"})");
}

}  // namespace
