#include "schemas/support/spam_score_text.hpp"

#include <charconv>
#include <cmath>

namespace zv {

std::string spam_score_text(float score) {
  char digits[64];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, score, std::chars_format::fixed, 2);
  std::string text(digits, ec == std::errc() ? end : digits);
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  return text;
}

std::optional<float> spam_score_from_text(std::string_view text) {
  float score = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(score)) return std::nullopt;
  return score;
}

}  // namespace zv
