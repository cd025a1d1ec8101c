#pragma once
// Test locales generated with localedef under the build folder on first use.
// use_german_locale switches the test process to a German locale (decimal
// comma, German month and day names); it returns false when the locale cannot
// be made, and callers then skip.

#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace testing_support {

// Generates the locale `name` from the localedef source `input` and
// `charmap` under the build folder (once) and returns its LOCPATH root, or an
// empty text when localedef fails.
inline std::string make_test_locale(const std::string& tag, const std::string& input,
                                    const std::string& charmap, const std::string& name)
{
    const std::string root = std::string(TEST_BINARY_DIR) + "/locales-" + tag;
    const std::string target = root + "/" + name;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        const std::string command = "mkdir -p '" + root + "' && localedef -i " + input + " -f " + charmap +
                                    " '" + target + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::string();
    }
    return root;
}

inline bool use_german_locale(const std::string& tag)
{
    const std::string root = make_test_locale(tag, "de_DE", "UTF-8", "de_DE.UTF-8");
    if (root.empty())
        return false;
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
