#include "schemas/support/packet_mark_text.hpp"

#include "schemas/support/enum_lex.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace zv {

namespace {

constexpr std::string_view auto_text = "Auto";
constexpr std::string_view none_text = "None";
constexpr std::string_view bad_mark = "Invalid fwmark value: ";
constexpr std::string_view bad_queue = "Invalid nfqueue number: ";
constexpr std::string_view not_one_bit = "FwMark value must have exactly one non-zero bit";

// Decimal digits with at most one leading sign, the whole text, at most `max`;
// a "-" negates modulo max + 1, as an unsigned lexical_cast does.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (negative || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return negative ? (max - value + 1) & max : value;
}

option_text_refusal refusal(std::string_view prefix, std::string_view text) {
  return {false, std::string(prefix) + std::string(text)};
}

template <class Value>
std::vector<std::string> auto_or_manual_texts(const Value& value) {
  if (value.has_auto_()) return {std::string(auto_text)};
  if (value.has_manual()) return {std::to_string(value.manual())};
  return {};
}

// The manual mark of `text`, or the refusal of a number that does not convert
// or has not exactly one bit set.
std::optional<option_text_refusal> read_manual_mark(std::string_view text, std::uint32_t* mark) {
  const auto number = unsigned_decimal(text, UINT32_MAX);
  if (!number) return refusal(bad_mark, text);
  if (*number == 0 || (*number & (*number - 1)) != 0) return option_text_refusal{false, std::string(not_one_bit)};
  *mark = static_cast<std::uint32_t>(*number);
  return std::nullopt;
}

std::optional<option_text_refusal> read_manual_queue(std::string_view text, std::uint32_t* queue) {
  const auto number = unsigned_decimal(text, UINT16_MAX);
  if (!number) return refusal(bad_queue, text);
  *queue = static_cast<std::uint32_t>(*number);
  return std::nullopt;
}

// The reading shared by the three types: the last text, "Auto", for
// FwMarkOptional "None", else the number that `read_manual` accepts.
template <class Value, class ReadManual>
std::optional<option_text_refusal> read_texts(Value* out, const std::vector<std::string>& texts,
                                              ReadManual read_manual) {
  if (texts.empty()) return option_text_refusal{true, {}};
  const std::string& text = texts.back();
  if (ascii_iequals(text, auto_text)) {
    out->mutable_auto_();
    return std::nullopt;
  }
  if constexpr (std::is_same_v<Value, FwMarkOptional>) {
    if (ascii_iequals(text, none_text)) {
      out->mutable_none();
      return std::nullopt;
    }
  }
  std::uint32_t number = 0;
  if (auto refused = read_manual(text, &number)) return refused;
  out->set_manual(number);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> option_texts(const FwMark& value) { return auto_or_manual_texts(value); }

std::vector<std::string> option_texts(const FwMarkOptional& value) {
  if (value.has_none()) return {std::string(none_text)};
  return auto_or_manual_texts(value);
}

std::vector<std::string> option_texts(const NfqueueNumber& value) { return auto_or_manual_texts(value); }

std::optional<option_text_refusal> read_option_texts(FwMark* out, const std::vector<std::string>& texts) {
  return read_texts(out, texts, read_manual_mark);
}

std::optional<option_text_refusal> read_option_texts(FwMarkOptional* out, const std::vector<std::string>& texts) {
  return read_texts(out, texts, read_manual_mark);
}

std::optional<option_text_refusal> read_option_texts(NfqueueNumber* out, const std::vector<std::string>& texts) {
  return read_texts(out, texts, read_manual_queue);
}

}  // namespace zv
