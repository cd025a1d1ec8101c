#pragma once
// The list of installed components that the configuration daemon reports of
// itself, turned into the INSTALLED and MODULES texts and the installed
// component codes of the discovery reply. Suspended while disconnected;
// each connection gets the three results again, and a change of the list
// while connected sends them at once.
//
// Lives on the io thread.

#include "schemas/application.pb.h"
#include "schemas/root_appinfo.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qe::stat {

// The server's component codes, as the server traits give them.
class component_codes_link_t {
public:
    virtual bool get_component_code(zv::Application app, unsigned& code) const = 0;

protected:
    ~component_codes_link_t() = default;
};

// The executable path of an installed component; the configuration
// daemon's without its trailing ".real".
std::string real_exe_path(const zv::InstalledApp& app);

class installation_t {
public:
    class callback_t {
    public:
        virtual void on_installed_codes(const std::vector<uint8_t>& codes) = 0;
        virtual void on_installed(const std::string& text) = 0;
        virtual void on_modules(const std::string& text) = 0;

    protected:
        ~callback_t() = default;
    };

    installation_t(callback_t* callback, const component_codes_link_t& traits)
        : callback_(callback), traits_(traits)
    {
    }

    void on_app_info(const zv::AppInfo& info);
    void suspend();
    void resume();

private:
    void report();

    callback_t* callback_;
    const component_codes_link_t& traits_;
    std::vector<zv::InstalledApp> installed_;
    bool suspended_ = true;
    std::vector<uint8_t> codes_;
    std::string installed_text_;
    std::string modules_text_;
    bool sent_ = false;
};

}  // namespace qe::stat
