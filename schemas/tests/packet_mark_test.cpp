// Firewall marks and packet-queue numbers: their bytes and their text form as
// option values.

#include "schemas/fwmark.pb.h"
#include "schemas/nfqueue.pb.h"
#include "schemas/support/packet_mark_text.hpp"
#include "wire_cases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace {

using schema_test::unhex;
using texts = std::vector<std::string>;

TEST(PacketMark, Bytes) {
  zv::FwMark mark;
  EXPECT_EQ(mark.SerializeAsString(), "");
  mark.set_manual(8);
  EXPECT_EQ(mark.SerializeAsString(), unhex("10 08"));
  mark.mutable_auto_();
  EXPECT_EQ(mark.SerializeAsString(), unhex("0a 00"));
  EXPECT_FALSE(mark.has_manual());

  zv::FwMarkOptional optional;
  optional.mutable_none();
  EXPECT_EQ(optional.SerializeAsString(), unhex("1a 00"));

  zv::NfqueueNumber queue;
  queue.set_manual(65535);
  EXPECT_EQ(queue.SerializeAsString(), unhex("10 ff ff 03"));

  // The last member read wins.
  ASSERT_TRUE(mark.ParseFromString(unhex("0a 00 10 08")));
  EXPECT_EQ(mark.mark_case(), zv::FwMark::kManual);
  EXPECT_EQ(mark.manual(), 8u);
  EXPECT_EQ(mark.SerializeAsString(), unhex("10 08"));
  ASSERT_TRUE(optional.ParseFromString(unhex("10 01 1a 00")));
  EXPECT_EQ(optional.mark_case(), zv::FwMarkOptional::kNone);
}

// What a list of texts reads as: the member set and the manual number, or the
// refusal's message ("" for the refusal of an empty list).
struct read_result {
  int member = 0;  // the oneof case
  unsigned manual = 0;
  std::optional<std::string> refused;
  bool empty_list = false;
};

template <class Value>
read_result read(const texts& in) {
  Value value;
  read_result out;
  if (auto refusal = zv::read_option_texts(&value, in)) {
    EXPECT_EQ(refusal->code, zv::EC_INVALID_OPTION_VALUE);
    EXPECT_EQ(refusal->empty_list, in.empty());
    out.refused = refusal->message;
    return out;
  }
  if constexpr (std::is_same_v<Value, zv::NfqueueNumber>) {
    out.member = value.num_case();
  } else {
    out.member = value.mark_case();
  }
  out.manual = value.has_manual() ? value.manual() : 0;
  return out;
}

enum kind { fwmark, fwmark_optional, nfqueue };

struct text_case {
  kind type;
  texts in;
  int member;           // 1 auto, 2 manual, 3 none; 0 when refused
  unsigned manual;
  const char* refused;  // the refusal's message; nullptr when read
};

const char* const one_bit = "FwMark value must have exactly one non-zero bit";

const text_case text_cases[] = {
    {fwmark, {"Auto"}, 1, 0, nullptr},
    {fwmark, {"AUTO"}, 1, 0, nullptr},
    {fwmark, {"auto"}, 1, 0, nullptr},
    {fwmark, {"None"}, 0, 0, "Invalid fwmark value: None"},
    {fwmark, {"1"}, 2, 1, nullptr},
    {fwmark, {"4096"}, 2, 4096, nullptr},
    {fwmark, {"2147483648"}, 2, 2147483648u, nullptr},
    {fwmark, {"+16"}, 2, 16, nullptr},
    {fwmark, {"0"}, 0, 0, one_bit},
    {fwmark, {"3"}, 0, 0, one_bit},
    {fwmark, {"4294967295"}, 0, 0, one_bit},
    {fwmark, {"4294967296"}, 0, 0, "Invalid fwmark value: 4294967296"},
    {fwmark, {"-1"}, 0, 0, one_bit},
    {fwmark, {"-2147483648"}, 2, 2147483648u, nullptr},
    {fwmark, {"-4294967295"}, 2, 1, nullptr},
    {fwmark, {"-4294967296"}, 0, 0, "Invalid fwmark value: -4294967296"},
    {fwmark, {"-0"}, 0, 0, one_bit},
    {fwmark, {"-"}, 0, 0, "Invalid fwmark value: -"},
    {fwmark, {"+-8"}, 0, 0, "Invalid fwmark value: +-8"},
    {fwmark, {"0x10"}, 0, 0, "Invalid fwmark value: 0x10"},
    {fwmark, {" 8"}, 0, 0, "Invalid fwmark value:  8"},
    {fwmark, {"8 "}, 0, 0, "Invalid fwmark value: 8 "},
    {fwmark, {"+"}, 0, 0, "Invalid fwmark value: +"},
    {fwmark, {""}, 0, 0, "Invalid fwmark value: "},
    {fwmark, {"Auto", "16"}, 2, 16, nullptr},
    {fwmark, {"16", "auto"}, 1, 0, nullptr},
    {fwmark, {"junk", "16"}, 2, 16, nullptr},
    {fwmark, {}, 0, 0, ""},
    {fwmark_optional, {"None"}, 3, 0, nullptr},
    {fwmark_optional, {"none"}, 3, 0, nullptr},
    {fwmark_optional, {"Auto"}, 1, 0, nullptr},
    {fwmark_optional, {"1"}, 2, 1, nullptr},
    {fwmark_optional, {"6"}, 0, 0, one_bit},
    {fwmark_optional, {"-4"}, 0, 0, one_bit},
    {fwmark_optional, {"-2147483648"}, 2, 2147483648u, nullptr},
    {fwmark_optional, {"Nothing"}, 0, 0, "Invalid fwmark value: Nothing"},
    {fwmark_optional, {}, 0, 0, ""},
    {nfqueue, {"Auto"}, 1, 0, nullptr},
    {nfqueue, {"aUtO"}, 1, 0, nullptr},
    {nfqueue, {"0"}, 2, 0, nullptr},
    {nfqueue, {"65535"}, 2, 65535, nullptr},
    {nfqueue, {"+7"}, 2, 7, nullptr},
    {nfqueue, {"010"}, 2, 10, nullptr},
    {nfqueue, {"65536"}, 0, 0, "Invalid nfqueue number: 65536"},
    {nfqueue, {"-1"}, 2, 65535, nullptr},
    {nfqueue, {"-65535"}, 2, 1, nullptr},
    {nfqueue, {"-0"}, 2, 0, nullptr},
    {nfqueue, {"-65536"}, 0, 0, "Invalid nfqueue number: -65536"},
    {nfqueue, {"None"}, 0, 0, "Invalid nfqueue number: None"},
    {nfqueue, {""}, 0, 0, "Invalid nfqueue number: "},
    {nfqueue, {"5", "auto"}, 1, 0, nullptr},
    {nfqueue, {"auto", "7"}, 2, 7, nullptr},
    {nfqueue, {}, 0, 0, ""},
};

TEST(PacketMark, TextsRead) {
  for (const auto& c : text_cases) {
    std::string trace = std::to_string(c.type) + ":";
    for (const auto& t : c.in) trace += " [" + t + "]";
    SCOPED_TRACE(trace);
    const read_result got = c.type == fwmark            ? read<zv::FwMark>(c.in)
                            : c.type == fwmark_optional ? read<zv::FwMarkOptional>(c.in)
                                                        : read<zv::NfqueueNumber>(c.in);
    if (c.refused) {
      ASSERT_TRUE(got.refused.has_value());
      EXPECT_EQ(*got.refused, c.refused);
    } else {
      ASSERT_FALSE(got.refused.has_value()) << *got.refused;
      EXPECT_EQ(got.member, c.member);
      EXPECT_EQ(got.manual, c.manual);
    }
  }
}

TEST(PacketMark, RefusedTextLeavesTheValueAndAReadReplacesIt) {
  zv::FwMarkOptional value;
  value.set_manual(4);
  EXPECT_TRUE(zv::read_option_texts(&value, {"5"}).has_value());
  EXPECT_EQ(value.manual(), 4u);
  EXPECT_FALSE(zv::read_option_texts(&value, {"none"}).has_value());
  EXPECT_EQ(value.mark_case(), zv::FwMarkOptional::kNone);
  EXPECT_FALSE(value.has_manual());
}

TEST(PacketMark, TextsWritten) {
  zv::FwMark mark;
  EXPECT_EQ(zv::option_texts(mark), texts{});
  mark.mutable_auto_();
  EXPECT_EQ(zv::option_texts(mark), texts{"Auto"});
  mark.set_manual(2147483648u);
  EXPECT_EQ(zv::option_texts(mark), texts{"2147483648"});

  zv::FwMarkOptional optional;
  EXPECT_EQ(zv::option_texts(optional), texts{});
  optional.set_manual(1);
  EXPECT_EQ(zv::option_texts(optional), texts{"1"});
  optional.mutable_none();
  EXPECT_EQ(zv::option_texts(optional), texts{"None"});

  zv::NfqueueNumber queue;
  EXPECT_EQ(zv::option_texts(queue), texts{});
  queue.set_manual(0);
  EXPECT_EQ(zv::option_texts(queue), texts{"0"});
  queue.mutable_auto_();
  EXPECT_EQ(zv::option_texts(queue), texts{"Auto"});
}

TEST(PacketMark, WrittenTextsReadBack) {
  for (unsigned bit = 0; bit < 32; ++bit) {
    zv::FwMark mark, back;
    mark.set_manual(1u << bit);
    ASSERT_FALSE(zv::read_option_texts(&back, zv::option_texts(mark)).has_value()) << bit;
    EXPECT_EQ(back.manual(), 1u << bit);
  }
}

}  // namespace
