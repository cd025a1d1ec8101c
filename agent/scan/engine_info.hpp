#pragma once
// Which scanning engine serves this station (the local one, the one reached
// through the mesh, or one under the session component), and what the server
// must know of it: the virus-bases text, the base-status text, the engine
// version and the total of virus records. Reports only changes of the
// effective engine's core fingerprint.
//
// Lives on the io thread.

#include "schemas/application.pb.h"
#include "schemas/kv_appinfo.pb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qe::stat {

// "7.00.48" -> 700, "7.12" -> 702 (the last digit of the minor run), "1300"
// -> 1300. A text that is neither fails with EC_INVALID_STATE "core engine
// version" after an Error line.
unsigned parse_core_engine_version(const std::string& text);

// The virus-bases text of `info` and the total of records of the loaded bases.
std::string bases_text(const zv::KVAppInfo& info, uint32_t& total);

class korvel_t {
public:
    class callback_t {
    public:
        virtual void on_engine_lost() = 0;
        virtual void on_engine_info(unsigned version, uint32_t total_records, const std::string& bases,
                                    const std::string& base_status) = 0;

    protected:
        ~callback_t() = default;
    };

    explicit korvel_t(callback_t* callback) : callback_(callback) {}

    void on_app_info(const zv::AppInfo& info);
    void set_mesh_slave(bool mesh_slave);

private:
    void update();

    callback_t* callback_;
    int32_t state_ = 2;
    std::string fingerprint_;
    std::optional<zv::KVAppInfo> local_;
    std::optional<zv::KVAppInfo> adaptor_;
    std::vector<zv::KVAppInfo> forks_;
    bool mesh_slave_ = false;
};

}  // namespace qe::stat
