#pragma once
// Text form of firewall marks and packet-queue numbers as option values: a
// value is a list of texts, of which a reader takes only the last.
//
// Writing: `auto` is "Auto", `none` is "None", `manual` its number in unsigned
// decimal; a value with no member set is the empty list. Reading: "Auto" (and
// for FwMarkOptional "None") in any ASCII case; otherwise decimal digits with
// at most one leading "+", within 32 bits for marks and 0-65535 for queue
// numbers. A leading "-" is refused rather than wrapped. A mark must have
// exactly one bit set.

#include "schemas/error.pb.h"
#include "schemas/fwmark.pb.h"
#include "schemas/nfqueue.pb.h"

#include <optional>
#include <string>
#include <vector>

namespace zv {

// Why a list of texts was refused; the code is always EC_INVALID_OPTION_VALUE.
// The configuration framework raises an empty list as a system error of that
// code, and a text that does not read as its protocol exception with `message`.
struct option_text_refusal {
  bool empty_list = false;
  std::string message;  // empty for an empty list
  ErrorCode code = EC_INVALID_OPTION_VALUE;
};

std::vector<std::string> option_texts(const FwMark& value);
std::vector<std::string> option_texts(const FwMarkOptional& value);
std::vector<std::string> option_texts(const NfqueueNumber& value);

// Read the last of `texts` into `out`, replacing the member set before; on a
// refusal `out` is left unchanged.
std::optional<option_text_refusal> read_option_texts(FwMark* out, const std::vector<std::string>& texts);
std::optional<option_text_refusal> read_option_texts(FwMarkOptional* out, const std::vector<std::string>& texts);
std::optional<option_text_refusal> read_option_texts(NfqueueNumber* out, const std::vector<std::string>& texts);

}  // namespace zv
