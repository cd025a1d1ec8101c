#pragma once
// The text form of a rule's spam score, written and read in the "C" numeric
// locale whatever locale the process has set, so that a rule written under one
// locale reads back under another.

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Fixed notation with two decimals, at least four characters wide, filled
// with '0' on the left ("0.50", "1.00", "5.50").
std::string spam_score_text(float score);

// The score that the whole of `text` writes as a decimal number with "." as
// its decimal point; nullopt for anything else (blanks, a sign "+", a comma, "nan",
// an empty text).
std::optional<float> spam_score_from_text(std::string_view text);

}  // namespace zv
