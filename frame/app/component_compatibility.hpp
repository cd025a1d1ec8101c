#pragma once
// Components of the product are compatible when the first two numbers of
// their versions ("1.0.0.0", the form of qe::version) agree.

#include <string>
#include <utility>

// Major and minor: the first two dot-separated parts, each an int with an
// optional single sign. Raises std::runtime_error
// "Invalid version format: <text>" for anything else.
std::pair<int, int> parse_version(const std::string& text);

// An unreadable version (a null pointer included) never blocks a
// component: the answer is then true, and the reason is logged at Debug.
bool check_component_compatibility(const char* first, const char* second);
