// The installed-components reporter: INSTALLED, MODULES and the discovery
// codes from the configuration daemon's installed list.

#include "agent/scan/installed_components.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct codes_t : qe::stat::component_codes_link_t {
    bool get_component_code(zv::Application app, unsigned& code) const override
    {
        const auto it = table.find(int(app));
        if (it == table.end())
            return false;
        code = it->second;
        return true;
    }
    std::map<int, unsigned> table{{1, 0x101}, {3, 0x01020304}, {400, 7}};
};

struct recording_t : qe::stat::installation_t::callback_t {
    void on_installed_codes(const std::vector<uint8_t>& c) override { codes.push_back(c); }
    void on_installed(const std::string& text) override { installed.push_back(text); }
    void on_modules(const std::string& text) override { modules.push_back(text); }
    std::vector<std::vector<uint8_t>> codes;
    std::vector<std::string> installed, modules;
};

zv::InstalledApp installed_app(int app, const std::string& path, bool with_version)
{
    zv::InstalledApp out;
    out.set_app(zv::Application(app));
    out.set_exe_path(path);
    out.set_install_time(86400);
    out.set_ini_section("s");
    if (with_version)
        out.set_version("11.1");
    out.set_exe_size(42);
    out.set_exe_owner("root");
    out.set_modification_time(0);
    return out;
}

zv::AppInfo root_entry(const std::vector<zv::InstalledApp>& apps)
{
    zv::AppInfo info;
    info.set_app(zv::Application(1));
    info.set_pid(1);
    auto& root = *info.MutableExtension(zv::root_info);
    root.set_config_mode(zv::ConfigMode(1));
    for (const auto& app : apps)
        *root.add_installed_app() = app;
    return info;
}

TEST(installed_components, texts_codes_and_when_they_are_sent)
{
    codes_t traits;
    recording_t callback;
    qe::stat::installation_t installation(&callback, traits);
    auto configd = installed_app(1, "/opt/bin/configd.real", true);
    configd.set_exe_md5(std::string("\xde\xad", 2));
    const auto apps = std::vector<zv::InstalledApp>{configd, installed_app(3, "/opt/bin/lumbra", false),
                                                    installed_app(44, "/opt/bin/other", false)};

    installation.on_app_info(root_entry(apps));  // suspended until connected
    EXPECT_TRUE(callback.installed.empty());
    installation.resume();
    installation.on_app_info(root_entry(apps));  // unchanged: nothing more
    ASSERT_EQ(callback.installed.size(), 1u);
    EXPECT_EQ(callback.codes[0], std::vector<uint8_t>({0, 0, 1, 1, 1, 2, 3, 4, 0, 0, 0, 7}));
    EXPECT_EQ(callback.installed[0], "257 19700102000000000 local /opt/bin/configd "
                                     "16909060 19700102000000000 local /opt/bin/lumbra "
                                     "7 19700102000000000 local /opt/bin/lumbra");
    EXPECT_EQ(callback.modules[0], "configd root 42 DEAD 19700102000000000 19700101000000000 11.1 %Z "
                                   "lumbra root 42 %Z 19700102000000000 19700101000000000 %Z %Z "
                                   "other root 42 %Z 19700102000000000 19700101000000000 %Z %Z");

    // Every connection gets them again.
    installation.suspend();
    installation.resume();
    EXPECT_EQ(callback.installed.size(), 2u);

    // Without any version, all three are empty.
    installation.on_app_info(root_entry({installed_app(3, "/opt/bin/lumbra", false)}));
    ASSERT_EQ(callback.installed.size(), 3u);
    EXPECT_TRUE(callback.codes.back().empty());
    EXPECT_EQ(callback.installed.back(), "");
    EXPECT_EQ(callback.modules.back(), "");

    // Entries without root information are not read.
    zv::AppInfo other;
    other.set_app(zv::Application(3));
    other.set_pid(5);
    installation.on_app_info(other);
    EXPECT_EQ(callback.installed.size(), 3u);
}

TEST(installed_components, real_suffix_only_for_the_configuration_daemon)
{
    EXPECT_EQ(qe::stat::real_exe_path(installed_app(1, "/x/configd.real", true)), "/x/configd");
    EXPECT_EQ(qe::stat::real_exe_path(installed_app(3, "/x/lumbra.real", true)), "/x/lumbra.real");
    EXPECT_EQ(qe::stat::real_exe_path(installed_app(1, "/x/configd", true)), "/x/configd");
}

}  // namespace
