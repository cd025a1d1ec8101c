#pragma once
// Library banners: "Zarvo <library> Version <version> (<branch>, <system>/<machine>)".

#include <string>

namespace runtime {

// "Zarvo Portable Runtime Library Version ..." (built once).
const char* version();

// The banner of `library` (for example "Portable Runtime Library").
std::string library_banner(const char* library);

}  // namespace runtime
