// Parses arbitrary bytes as every top-level message of the component record,
// statistics, quarantine, rule and packet-mark schemas, with the round-trip
// check of the other schema targets, and runs what is derived from them: the
// statistics increments of a record, and the text form of packet marks, which
// must read back to the value written. The bytes are also read as the text of
// a mark or queue number.

#include "schema_round_trip.hpp"
#include "schemas/application.pb.h"
#include "schemas/support/packet_mark_text.hpp"
#include "schemas/support/scan_increments.hpp"
#include "schemas/support/spam_score_text.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class Value>
void check_texts_read_back(const Value& value) {
  Value back;
  const auto texts = zv::option_texts(value);
  const auto refused = zv::read_option_texts(&back, texts);
  if (texts.empty()) {
    if (!refused || !refused->empty_list) std::abort();
    return;
  }
  // A manual number that no text accepts (a mark without exactly one bit, a
  // queue number above 65535) is refused; anything else reads back unchanged,
  // unknown fields aside.
  Value known = value;
  known.DiscardUnknownFields();
  if (!refused && back.SerializeAsString() != known.SerializeAsString()) std::abort();
}

template <class Value>
void read_text(std::string_view text) {
  Value value;
  if (zv::read_option_texts(&value, {std::string(text)})) return;
  Value back;
  if (zv::read_option_texts(&back, zv::option_texts(value))) std::abort();
  if (back.SerializeAsString() != value.SerializeAsString()) std::abort();
}

void derive(const google::protobuf::Message& message) {
  if (const auto* stat = dynamic_cast<const zv::AppStat*>(&message)) {
    (void)zv::scan_increments(*stat);
  } else if (const auto* mark = dynamic_cast<const zv::FwMark*>(&message)) {
    check_texts_read_back(*mark);
  } else if (const auto* optional = dynamic_cast<const zv::FwMarkOptional*>(&message)) {
    check_texts_read_back(*optional);
  } else if (const auto* queue = dynamic_cast<const zv::NfqueueNumber*>(&message)) {
    check_texts_read_back(*queue);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto all = schema_fuzz::prototypes({
      "root_appinfo.proto", "kv_appinfo.proto", "talvid_appinfo.proto", "lotus_appinfo.proto",
      "generic_appinfo.proto", "session_appinfo.proto", "lumbra_appstat.proto", "sarvel_appstat.proto",
      "quarantine.proto", "rules.proto", "fwmark.proto", "nfqueue.proto", "application.proto",
  });
  for (const auto* prototype : all) {
    if (auto parsed = schema_fuzz::check_round_trip(*prototype, data, size, false)) derive(*parsed);
    schema_fuzz::check_round_trip(*prototype, data, size, true);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_text<zv::FwMark>(text);
  read_text<zv::FwMarkOptional>(text);
  read_text<zv::NfqueueNumber>(text);
  if (const auto score = zv::spam_score_from_text(text)) (void)zv::spam_score_text(*score);
  return 0;
}
