#include "frame/app/proto_utils.hpp"
#include "frame/tests/proto/eq_sample.pb.h"
#include "schemas/error.pb.h"
#include "schemas/log.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using frame_test::Inner;
using frame_test::Sample;
using google::protobuf::util::MessageDifferencer;

TEST(EnumLex, DisplayTextsAndNames)
{
    EXPECT_EQ(enum_value_lex(zv::ErrorCode_descriptor()->FindValueByNumber(107)), "Process terminated by signal");
    const auto* shade = frame_test::Shade_descriptor();
    EXPECT_EQ(enum_value_lex(shade->FindValueByNumber(1)), "Dark Shade");
    EXPECT_EQ(enum_value_lex(shade->FindValueByNumber(2)), "SHADE_PLAIN");
    EXPECT_EQ(enum_value_lex(shade->FindValueByNumber(3)), "");  // set, though empty
}

TEST(EnumLex, ValueByTextInAnyCase)
{
    const auto* shade = frame_test::Shade_descriptor();
    const struct {
        const char* text;
        int want;  // 0: none
    } cases[] = {{"Dark Shade", 1}, {"DARK SHADE", 1}, {"dark shade", 1}, {"shade_plain", 2},
                 {"SHADE_BLANK", 3}, {"", 0},          {"Dark", 0},       {"Dark Shade ", 0}};
    for (const auto& c : cases) {
        const auto* v = enum_value_by_lex(shade, c.text);
        EXPECT_EQ(v ? v->number() : 0, c.want) << c.text;
    }
    const auto* facility = enum_value_by_lex(zv::Log_LogFacility_descriptor(), "local3");
    ASSERT_NE(facility, nullptr);
    EXPECT_EQ(facility->number(), zv::Log::LOCAL3);
}

TEST(EnumLex, LowerCaseMapLaterValueWins)
{
    auto map = enum_lex_map(frame_test::Shade_descriptor());
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("dark shade"), 4);
    EXPECT_EQ(map.at("shade_plain"), 2);
    EXPECT_EQ(map.at("shade_blank"), 3);
}

TEST(ProtoEqual, EdgeCases)
{
    Sample a, b;
    EXPECT_TRUE(cf_proto_equal(a, b));
    EXPECT_FALSE(cf_proto_equal(a, frame_test::Other()));  // both empty, other type

    b.set_i32(0);
    EXPECT_FALSE(cf_proto_equal(a, b));  // set to its default is not unset
    a.set_i32(0);
    EXPECT_TRUE(cf_proto_equal(a, b));

    a.mutable_unknown_fields()->AddVarint(500, 1);
    EXPECT_TRUE(cf_proto_equal(a, b));  // unknown fields are not looked at

    a.add_ri(1), a.add_ri(2);
    b.add_ri(2), b.add_ri(1);
    EXPECT_FALSE(cf_proto_equal(a, b));  // order counts
    a.clear_ri(), b.clear_ri();

    a.set_d(std::nan("")), b.set_d(std::nan(""));
    EXPECT_FALSE(cf_proto_equal(a, b));
    a.set_d(0.0), b.set_d(-0.0);
    EXPECT_TRUE(cf_proto_equal(a, b));
    a.add_rd(std::numeric_limits<double>::quiet_NaN()), b.add_rd(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(cf_proto_equal(a, b));
    a.clear_rd(), b.clear_rd();

    a.mutable_inner();
    EXPECT_FALSE(cf_proto_equal(a, b));  // an empty sub-message is still set
    b.mutable_inner()->set_n(1);
    EXPECT_FALSE(cf_proto_equal(a, b));
    a.mutable_inner()->set_n(1);
    EXPECT_TRUE(cf_proto_equal(a, b));

    a.SetExtension(frame_test::ext_n, 5);
    EXPECT_FALSE(cf_proto_equal(a, b));
    b.SetExtension(frame_test::ext_n, 5);
    EXPECT_TRUE(cf_proto_equal(a, b));
}

namespace {

// Counts the fields it is asked about: the walk calls through the object.
struct counting_eq_t : cf_proto_eq_t {
    bool compare_field(const google::protobuf::Message& a, const google::protobuf::Message& b,
                       const google::protobuf::FieldDescriptor* field) override
    {
        ++calls;
        return cf_proto_eq_t::compare_field(a, b, field);
    }
    int calls = 0;
};

// Random messages over a small value space, so that equal pairs are common.
class sample_maker_t {
public:
    explicit sample_maker_t(unsigned seed) : rng_(seed) {}

    // A message that sets each field with probability 1 / (1 + sparseness).
    Sample make(int sparseness = 1)
    {
        sparse_ = sparseness;
        Sample m;
        if (coin()) m.set_i32(pick(-1, 1));
        if (coin()) m.set_i64(pick(0, 1));
        if (coin()) m.set_u32(pick(0, 1));
        if (coin()) m.set_u64(pick(0, 1));
        if (coin()) m.set_d(pick(0, 1) * 0.5);
        if (coin()) m.set_f(pick(0, 1) * 0.25f);
        if (coin()) m.set_b(coin());
        if (coin()) m.set_shade(static_cast<frame_test::Shade>(pick(1, 2)));
        if (coin()) m.set_s(pick(0, 1) ? "x" : "");
        if (coin()) m.set_raw(std::string(1, static_cast<char>(pick(0, 1))));
        if (coin()) fill(m.mutable_inner());
        for (int n = pick(0, 2); n > 0; --n) m.add_ri(pick(0, 1));
        for (int n = pick(0, 1); n > 0; --n) m.add_rs("a");
        for (int n = pick(0, 1); n > 0; --n) fill(m.add_rinner());
        for (int n = pick(0, 1); n > 0; --n) m.add_rshade(frame_test::SHADE_PLAIN);
        if (pick(0, 3) == 0) m.SetExtension(frame_test::ext_n, pick(0, 1));
        return m;
    }

private:
    void fill(Inner* inner)
    {
        if (coin()) inner->set_n(pick(0, 1));
        for (int n = pick(0, 1); n > 0; --n) inner->add_tags("t");
    }
    bool coin() { return pick(0, sparse_) == 0; }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::mt19937 rng_;
    int sparse_ = 1;
};

}  // namespace

TEST(ProtoEqual, AgreesWithMessageDifferencerOnRandomMessages)
{
    sample_maker_t maker(20261221);
    int equal_pairs = 0;
    for (int i = 0; i < 4000; ++i) {
        Sample a = maker.make();
        // Copies, copies with a few fields overwritten or added, strangers.
        Sample b = i % 3 == 2 ? maker.make() : a;
        if (i % 3 == 1)
            b.MergeFrom(maker.make(12));
        bool want = MessageDifferencer::Equals(a, b);
        ASSERT_EQ(cf_proto_equal(a, b), want) << a.ShortDebugString() << " | " << b.ShortDebugString();
        equal_pairs += want;
    }
    EXPECT_GT(equal_pairs, 1334 + 10);  // the copies, and merges that changed nothing
    EXPECT_LT(equal_pairs, 3000);
}

TEST(ProtoEqual, WalkCallsTheComparerForEveryPresentField)
{
    Sample a;
    a.set_i32(1);
    a.mutable_inner()->set_n(2);
    a.mutable_inner()->add_tags("t");
    counting_eq_t eq;
    EXPECT_TRUE(eq.compare_messages(a, a));
    EXPECT_EQ(eq.calls, 4);  // i32, inner, and inside it n and tags
}
