#pragma once
// Random name parts for temporary and free file names.

#include <cstddef>
#include <string>

namespace runtime {

// Appends between min(a, b) and max(a, b) characters (exactly that many when
// equal, none when both are 0) drawn from the 62 letters and digits.
void random_name(std::string& out, size_t a, size_t b);

}  // namespace runtime
