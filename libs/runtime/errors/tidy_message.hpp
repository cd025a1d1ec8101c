#pragma once
// Normalises a system message text in place so it reads inside a sentence:
// line feeds become blanks, control characters go, leading white space and
// trailing '.' and ' ' go, and "No such file" becomes "no such file" (a text
// starting with two capitals, such as an acronym, is kept).

#include <string>

namespace runtime {

void tidy_message(std::string& text);

}  // namespace runtime
