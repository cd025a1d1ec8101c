// Display texts of enum values, lookup by text, and the validity tests of the
// shared enums.

#include "schemas/support/enum_lex.hpp"

#include "schemas/action.pb.h"
#include "schemas/annotation.pb.h"
#include "schemas/application.pb.h"
#include "schemas/config_mode.pb.h"
#include "schemas/error.pb.h"
#include "schemas/log.pb.h"
#include "schemas/protocol.pb.h"
#include "schemas/qeskan_comment.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/url_category.pb.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <functional>
#include <locale>
#include <set>
#include <utility>
#include <vector>

namespace {

namespace gp = google::protobuf;

TEST(EnumLex, TextOfNumber) {
  struct row {
    const gp::EnumDescriptor* type;
    int number;
    const char* text;
  };
  const row rows[] = {
      {zv::ErrorCode_descriptor(), 21, "Not enough memory"},
      {zv::ErrorCode_descriptor(), 0, "Success"},
      {zv::ErrorCode_descriptor(), 107, "Process terminated by signal"},
      {zv::ErrorCode_descriptor(), 95, "EC_RESERVED_95"},  // value without display text
      {zv::ErrorCode_descriptor(), 39, "39"},              // no such value
      {zv::ErrorCode_descriptor(), -7, "-7"},
      {zv::Application_descriptor(), 99, "APP_GENERIC"},
      {zv::Application_descriptor(), 11, "11"},
      {zv::Application_descriptor(), 202, "NSS"},
      {zv::LexHint_descriptor(), 4, "HINT_NODIFF"},
      {zv::QeskanType_descriptor(), 2, "QESKAN_FULL"},
      {zv::Protocol_descriptor(), 2, "POP3"},
      {zv::Log_LogFacility_descriptor(), 10, "Local0"},
      {zv::Log_LogFacility_descriptor(), 4, "4"},
      {zv::UrlCategory_descriptor(), 13, "Copyright owner's notice"},
      {zv::ScanError_descriptor(), 42, "Engine hang-up detected"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type->full_name() + " " + std::to_string(r.number));
    EXPECT_EQ(zv::enum_number_lex(r.type, r.number), r.text);
  }
  EXPECT_EQ(zv::enum_lex(zv::EC_NO_MEMORY), "Not enough memory");
  EXPECT_EQ(zv::enum_lex(static_cast<zv::Application>(11)), "11");
  EXPECT_EQ(zv::enum_value_lex(zv::Application_descriptor()->FindValueByNumber(99)), "APP_GENERIC");
}

const gp::EnumValueDescriptor* value(const gp::EnumDescriptor* type, int number) {
  return type->FindValueByNumber(number);
}

struct lookup {
  const gp::EnumDescriptor* type;
  const char* text;
  int number;  // -1: no match
};

std::vector<lookup> lookups() {
  return {
      {zv::Log_LogFacility_descriptor(), "Local0", 10},
      {zv::Log_LogFacility_descriptor(), "local0", 10},
      {zv::Log_LogFacility_descriptor(), "LOCAL0", 10},
      {zv::Log_LogFacility_descriptor(), "lOcAl7", 17},
      {zv::Log_LogFacility_descriptor(), "Local", -1},  // prefix only
      {zv::Log_LogFacility_descriptor(), "kernel", -1},
      {zv::Log_LogFacility_descriptor(), "", -1},
      {zv::LogLevel_descriptor(), "info", 2},
      {zv::LogLevel_descriptor(), "INFO", 2},
      {zv::LogLevel_descriptor(), "LOG_LEVEL_INFO", -1},  // a name does not match where a text exists
      {zv::ErrorCode_descriptor(), "NOT ENOUGH MEMORY", 21},
      {zv::ErrorCode_descriptor(), "invalid IPC message format", 8},
      {zv::ErrorCode_descriptor(), "EC_NO_MEMORY", -1},
      {zv::ErrorCode_descriptor(), "ec_reserved_99", 99},  // no text: matched by name
      {zv::Application_descriptor(), "app_generic", 99},
      {zv::Application_descriptor(), "qeagent", 5},
      {zv::Protocol_descriptor(), "Http", 4},
      {zv::ThreatOp_descriptor(), "cure", 1},
      {zv::FileAction_descriptor(), "CURE", 1},
      {zv::QEntryAction_descriptor(), "Cure", 4},
      {zv::ConfigMode_descriptor(), "fallback CONFIGURATION", 1},
  };
}

void expect_lookups() {
  for (const auto& l : lookups()) {
    SCOPED_TRACE(l.type->full_name() + " '" + l.text + "'");
    EXPECT_EQ(zv::enum_value_by_lex(l.type, l.text), l.number < 0 ? nullptr : value(l.type, l.number));
  }
}

TEST(EnumLex, ValueByTextIgnoresCase) { expect_lookups(); }

// The process locale must not change a lookup: tr_TR upper-cases i to a
// dotted capital, which would break "info" and "Invalid IPC message format".
TEST(EnumLex, ValueByTextIgnoresProcessLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) GTEST_SKIP() << "tr_TR.UTF-8 not installed (scripts/setup)";
  const std::locale saved_global = std::locale::global(std::locale("tr_TR.UTF-8"));
  expect_lookups();
  std::locale::global(saved_global);
  std::setlocale(LC_ALL, saved.c_str());
}

using range = std::pair<int, int>;  // inclusive

std::set<int> numbers(std::initializer_list<range> ranges) {
  std::set<int> out;
  for (const auto& [lo, hi] : ranges)
    for (int n = lo; n <= hi; ++n) out.insert(n);
  return out;
}

TEST(EnumValidity, ExactlyTheListedValues) {
  struct row {
    const char* name;
    std::function<bool(int)> is_valid;
    std::set<int> valid;
  };
  const row rows[] = {
      {"LexHint", zv::LexHint_IsValid, numbers({{0, 5}, {10, 16}})},
      {"ErrorCode", zv::ErrorCode_IsValid,
       numbers({{0, 13}, {20, 38}, {40, 45}, {47, 52}, {60, 71}, {80, 85}, {88, 102}, {104, 125}})},
      {"Application", zv::Application_IsValid,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 40, 41, 42, 43, 44, 45, 46, 50, 52, 60,
        99, 100, 102, 103, 104, 200, 201, 202, 203, 205, 206, 300, 400, 500}},
      {"FileAction", zv::FileAction_IsValid, numbers({{1, 5}})},
      {"ThreatOp", zv::ThreatOp_IsValid, numbers({{1, 7}})},
      {"QEntryAction", zv::QEntryAction_IsValid, numbers({{1, 4}})},
      {"ConfigMode", zv::ConfigMode_IsValid, numbers({{0, 1}})},
      {"QeskanType", zv::QeskanType_IsValid, numbers({{1, 4}})},
      {"Log.LogType", zv::Log_LogType_IsValid, numbers({{1, 4}})},
      {"Log.LogFacility", zv::Log_LogFacility_IsValid, numbers({{1, 3}, {10, 17}})},
      {"LogLevel", zv::LogLevel_IsValid, numbers({{1, 5}})},
      {"Protocol", zv::Protocol_IsValid, numbers({{1, 5}})},
      {"UrlCategory", zv::UrlCategory_IsValid, numbers({{1, 17}, {20, 20}})},
      {"ArchiveType", zv::ArchiveType_IsValid, numbers({{1, 3}})},
      {"VirusType", zv::VirusType_IsValid, numbers({{1, 8}})},
      {"ScanError", zv::ScanError_IsValid, numbers({{1, 10}, {20, 26}, {30, 37}, {40, 44}, {46, 48}, {50, 50}, {100, 100}})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (int n = -3; n <= 1100; ++n) EXPECT_EQ(r.is_valid(n), r.valid.count(n) == 1) << n;
    EXPECT_FALSE(r.is_valid(INT_MIN));
    EXPECT_FALSE(r.is_valid(INT_MAX));
  }
  EXPECT_EQ(numbers({{0, 13}, {20, 38}, {40, 45}, {47, 52}, {60, 71}, {80, 85}, {88, 102}, {104, 125}}).size(),
            static_cast<std::size_t>(zv::ErrorCode_descriptor()->value_count()));
  EXPECT_EQ(zv::Application_descriptor()->value_count(), 36);
}

}  // namespace
