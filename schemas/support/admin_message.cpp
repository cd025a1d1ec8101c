#include "schemas/support/admin_message.hpp"

#include <array>
#include <charconv>

namespace zv {

namespace {

constexpr std::uint8_t not_base64 = 255;

constexpr std::array<std::uint8_t, 256> base64_values() {
  std::array<std::uint8_t, 256> table{};
  table.fill(not_base64);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto base64_table = base64_values();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::uint8_t value = base64_table[static_cast<unsigned char>(text[i])];
    if (value == not_base64) return std::nullopt;
    bits = (bits << 6) | value;
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  if (padding == 1) {  // 18 bits: two bytes
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (padding == 2) {  // 12 bits: one byte
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<admin_message_built> build_admin_message(const admin_message_texts& texts) {
  const auto time = parse_decimal_u64(texts.acquisition_time);
  if (!time) return std::nullopt;
  admin_message_built built;
  Message& message = built.message;
  message.set_acquisition_time(*time);
  message.set_message(std::string(texts.message));
  message.set_logotype_url(std::string(texts.logotype_url));
  message.set_logotype_text(std::string(texts.logotype_text));
  message.set_link_url(std::string(texts.link_url));
  message.set_link_text(std::string(texts.link_text));
  if (texts.logotype_bmp_file != "-") {
    if (auto logo = base64_decode(texts.logotype_bmp_file))
      message.set_logotype_bmp_file(std::move(*logo));
    else
      built.logo_undecodable = true;
  }
  return built;
}

}  // namespace zv
