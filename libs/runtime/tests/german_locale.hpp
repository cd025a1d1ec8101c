#pragma once
// Switches the test process to a German locale (decimal comma, German month
// and day names), generated with localedef under the build folder on first
// use. Returns false when it cannot be made; callers then skip.

#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace testing_support {

inline bool use_german_locale(const std::string& tag)
{
    const std::string root = std::string(TEST_BINARY_DIR) + "/locales-" + tag;
    const std::string target = root + "/de_DE.UTF-8";
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        const std::string command =
            "mkdir -p '" + root + "' && localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return false;
    }
    ::setenv("LOCPATH", root.c_str(), 1);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        return false;
    return std::string(std::localeconv()->decimal_point) == ",";
}

inline void restore_c_locale()
{
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
}

}  // namespace testing_support
