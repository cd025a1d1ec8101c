// Filtering-rule messages: oneof switching, unknown enum numbers in a oneof,
// the 32-bit spam score and its text form under a locale with a decimal comma.

#include "schemas/rules.pb.h"
#include "schemas/support/enum_lex.hpp"
#include "schemas/support/spam_score_text.hpp"
#include "wire_cases.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <locale>

namespace {

using schema_test::unhex;

TEST(Rules, ConditionMembersReplaceEachOther) {
  zv::RuleCondition condition;
  EXPECT_EQ(condition.condition_case(), zv::RuleCondition::CONDITION_NOT_SET);
  condition.mutable_url_host_in_list()->add_item("example.org");
  EXPECT_EQ(condition.condition_case(), 7);
  condition.set_url_host_lookup("hosts");
  EXPECT_EQ(condition.condition_case(), 8);
  EXPECT_FALSE(condition.has_url_host_in_list());
  EXPECT_EQ(condition.url_host_in_list().item_size(), 0);
  condition.set_direction(zv::D_RESPONSE);
  EXPECT_EQ(condition.condition_case(), 21);
  EXPECT_FALSE(condition.has_url_host_lookup());
  condition.clear_condition();
  EXPECT_EQ(condition.condition_case(), 0);

  zv::RuleAction action;
  action.mutable_add_header()->set_name("X-Spam");
  action.set_set_unwrap_ssl(false);
  EXPECT_EQ(action.action_case(), 10);
  EXPECT_FALSE(action.has_add_header());
  action.mutable_block_as_blacklist();
  EXPECT_EQ(action.action_case(), 3);
  action.clear_action();
  EXPECT_EQ(action.action_case(), 0);
}

TEST(Rules, ConditionWithoutMemberSerializesOnlyItsOtherFields) {
  zv::RuleCondition condition;
  EXPECT_TRUE(condition.IsInitialized());
  EXPECT_EQ(condition.SerializeAsString(), "");
  condition.set_negative(false);
  condition.set_list_file("/etc/hosts.list");
  EXPECT_EQ(condition.SerializeAsString(), unhex("08 00 c2 3e 0f") + "/etc/hosts.list");
  zv::RuleCondition back;
  ASSERT_TRUE(back.ParseFromString(condition.SerializeAsString()));
  EXPECT_TRUE(back.has_negative());
  EXPECT_FALSE(back.negative());
  EXPECT_FALSE(zv::RuleCondition().has_negative());
}

TEST(Rules, UnknownDirectionKeepsTheEarlierMemberAndIsWrittenBack) {
  // url_host_lookup "a", then direction 3, which zv::Direction does not list.
  const std::string bytes = unhex("42 01 61 a8 01 03");
  zv::RuleCondition condition;
  ASSERT_TRUE(condition.ParseFromString(bytes));
  EXPECT_EQ(condition.condition_case(), zv::RuleCondition::kUrlHostLookup);
  EXPECT_EQ(condition.url_host_lookup(), "a");
  EXPECT_FALSE(condition.has_direction());
  EXPECT_EQ(condition.SerializeAsString(), bytes);

  // A known direction after the lookup does replace it.
  ASSERT_TRUE(condition.ParseFromString(unhex("42 01 61 a8 01 02")));
  EXPECT_EQ(condition.condition_case(), zv::RuleCondition::kDirection);
  EXPECT_EQ(condition.direction(), zv::D_RESPONSE);

  EXPECT_TRUE(zv::Direction_IsValid(1) && zv::Direction_IsValid(2));
  EXPECT_FALSE(zv::Direction_IsValid(0) || zv::Direction_IsValid(3));
  EXPECT_TRUE(zv::Divert_IsValid(3));
  EXPECT_FALSE(zv::Divert_IsValid(4));
}

TEST(Rules, SpamScoreTravelsAsA32BitFloat) {
  zv::RuleCondition condition;
  condition.set_total_spam_score_gt(5.5f);
  const std::string bytes = condition.SerializeAsString();
  EXPECT_EQ(bytes, unhex("8d 01 00 00 b0 40"));  // field 17, wire type 5
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & 7, 5);
  zv::RuleCondition back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.total_spam_score_gt(), 5.5f);

  condition.set_total_spam_score_lt(0.1f);
  ASSERT_TRUE(back.ParseFromString(condition.SerializeAsString()));
  EXPECT_EQ(back.condition_case(), zv::RuleCondition::kTotalSpamScoreLt);
  EXPECT_EQ(back.total_spam_score_lt(), 0.1f);
}

TEST(Rules, RequiredFields) {
  zv::RuleActionAddHeader header;
  header.set_name("X-Checked");
  EXPECT_FALSE(header.IsInitialized());
  header.set_value("");
  EXPECT_TRUE(header.IsInitialized());

  zv::Rule rule;
  EXPECT_FALSE(rule.IsInitialized());
  rule.mutable_action()->mutable_add_header()->set_name("X-Checked");
  EXPECT_FALSE(rule.IsInitialized());
  rule.mutable_action()->mutable_add_header()->set_value("yes");
  EXPECT_TRUE(rule.IsInitialized());

  zv::RuleSet set;
  *set.add_rule() = rule;
  set.add_rule();
  EXPECT_FALSE(set.IsInitialized());
  zv::RuleSet back;
  EXPECT_FALSE(back.ParseFromString(set.SerializePartialAsString()));
}

TEST(Rules, EmptyRuleSetIsNoBytes) {
  zv::RuleSet set;
  EXPECT_EQ(set.SerializeAsString(), "");
  zv::RuleSet back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.rule_size(), 0);
  EXPECT_EQ(back.variable_size(), 0);
}

TEST(Rules, CopyingARuleCopiesTheWholeTree) {
  zv::Rule rule;
  auto* condition = rule.add_condition();
  condition->set_negative(true);
  condition->mutable_connection_match_by_ip()->add_item()->set_first("/usr/bin/curl");
  auto* change = rule.mutable_action()->mutable_change_header();
  change->set_name("Subject");
  change->add_value_components()->set_literal("[SPAM] ");
  change->add_value_components()->mutable_original_value();
  zv::Rule copy;
  copy.CopyFrom(rule);
  rule.Clear();
  ASSERT_EQ(copy.condition_size(), 1);
  EXPECT_EQ(copy.condition(0).connection_match_by_ip().item(0).first(), "/usr/bin/curl");
  ASSERT_EQ(copy.action().change_header().value_components_size(), 2);
  EXPECT_EQ(copy.action().change_header().value_components(1).value_case(),
            zv::RuleActionChangeHeader::Value::kOriginalValue);
}

TEST(Rules, DirectionAndDivertTextsAreTheRuleWords) {
  EXPECT_EQ(zv::enum_lex(zv::D_REQUEST), "request");
  EXPECT_EQ(zv::enum_lex(zv::D_FORWARD), "forward");
  EXPECT_EQ(zv::enum_value_by_lex(zv::Divert_descriptor(), "OUTPUT")->number(), zv::D_OUTPUT);
}

// Switches the process to a locale whose decimal point is a comma for the
// lifetime of the object; skips when the machine has no such locale.
class decimal_comma_locale {
 public:
  decimal_comma_locale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr &&
              std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    if (active_) saved_global_ = std::locale::global(std::locale("tr_TR.UTF-8"));
  }
  ~decimal_comma_locale() {
    if (active_) std::locale::global(saved_global_);
    std::setlocale(LC_ALL, saved_.c_str());
  }
  bool active() const { return active_; }

 private:
  std::string saved_;
  std::locale saved_global_;
  bool active_ = false;
};

TEST(Rules, ScoresPrintAndParseInTheCLocale) {
  const struct {
    float score;
    const char* text;
  } rows[] = {{0.5f, "0.50"}, {1.0f, "1.00"}, {5.5f, "5.50"}, {0.0f, "0.00"}, {0.75f, "0.75"}};
  decimal_comma_locale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(zv::spam_score_text(row.score), row.text);
    EXPECT_EQ(zv::spam_score_from_text(row.text), row.score);
  }
  for (const char* bad : {"0,5", "", " 0.5", "0.5 ", "+0.5", "nan", "inf", "0.5x"}) {
    EXPECT_FALSE(zv::spam_score_from_text(bad).has_value()) << bad;
  }
  // protobuf's own text dump of a score keeps the decimal point too.
  zv::RuleCondition condition;
  condition.set_total_spam_score_gt(5.5f);
  EXPECT_EQ(condition.ShortDebugString(), "total_spam_score_gt: 5.5");
}

}  // namespace
