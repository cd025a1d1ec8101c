#pragma once
// <regex> for tests, which match their own output with it. GCC 12 reports a
// false -Wmaybe-uninitialized in the move of std::regex's std::function
// members when the sanitizers are on (GCC bug 105562); the pragma covers the
// header's own lines only.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
