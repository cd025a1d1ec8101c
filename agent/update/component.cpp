#include "agent/update/component.hpp"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <iterator>
#include <mutex>
#include <string_view>

#include "agent/base/utils.hpp"
#include "agent/update/file_utils.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace fs = boost::filesystem;

namespace qe::update {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::optional<std::string> file_mask_t::key(const std::string& name) const
{
    if (!valid_)
        return std::nullopt;
    static constexpr std::string_view packed = ".lzma";
    // Only the fixed part may hold a line break: a reading whose fixed part
    // starts after the first one is no reading.
    const size_t first_break = name.find_first_of("\r\n");
    const auto reading = [&](size_t start, size_t end) -> std::optional<std::string> {
        const std::string_view key = std::string_view(name).substr(start, end - start);
        if (!key.ends_with(fixed_))
            return std::nullopt;
        if (first_break != std::string::npos && first_break < end - fixed_.size())
            return std::nullopt;
        return std::string(key);
    };
    // The longest directory part first (after the last '/', then each
    // earlier one, then none), and for each the longer key first.
    for (size_t start = name.size() + 1; start > 0;) {
        start = start > 1 ? name.rfind('/', start - 2) : std::string::npos;
        start = start == std::string::npos ? 0 : start + 1;
        if (auto key = reading(start, name.size()))
            return key;
        if (std::string_view(name).substr(start).ends_with(packed))
            if (auto key = reading(start, name.size() - packed.size()))
                return key;
        if (start == 0)
            break;
    }
    return std::nullopt;
}

bool file_order_t::operator()(const file_state_t& a, const file_state_t& b) const
{
    if (by_key_) {
        const auto ka = mask_.key(a.name);
        if (!ka)
            return false;
        const auto kb = mask_.key(b.name);
        if (!kb)
            return true;
        if (*ka != *kb)
            return *ka < *kb;
    }
    if (by_content_) {
        if (a.size != b.size)
            return a.size < b.size;
        return a.md5 < b.md5;
    }
    return false;
}

void keep_placed_files(zv::InstallRequest& request)
{
    auto* removals = request.mutable_to_remove();
    for (int i = removals->size() - 1; i >= 0; --i) {
        const fs::path removed((*removals)[i]);
        const bool placed = std::any_of(request.to_place().begin(), request.to_place().end(),
                                        [&](const zv::InstallItem& item) { return fs::path(item.destination()) == removed; });
        if (placed)
            removals->DeleteSubrange(i, 1);
    }
}

// One component kind: `Traits` gives the name, the configured path, the fixed
// part of the mask and the layout.
//
// The mask and the path are one settings record, replaced whole by
// `reconfigure` under the lock; a job on the worker takes the record once
// at its start and keeps it, and the proposal that follows an update's scan
// uses the scan's record.
template <class Traits>
class basic_component_t final : public component_t {
public:
    std::string name() const override { return Traits::name; }
    bool is_configured() const override { return !current()->path.empty(); }

    std::vector<std::string> committed_names() const override
    {
        std::vector<std::string> names;
        if (is_configured())
            for (const auto& f : committed_files_)
                names.push_back(f.name);
        return names;
    }

    bool reconfigure(const zv::QEAgentConfig& config) override
    {
        auto fresh = std::make_shared<settings_t>();
        fresh->mask = file_mask_t(Traits::fixed_part(config));
        fresh->path = Traits::path(config);
        std::lock_guard<std::mutex> lock(mutex_);
        const bool changed = fs::path(fresh->path) != fs::path(settings_->path);
        if (!changed)
            fresh->path = settings_->path;
        settings_ = std::move(fresh);
        return changed;
    }

    void serialize(qe::cache::ComponentState& state) const override
    {
        state.set_name(name());
        if (!is_configured())
            return;
        cf_log(cf_log_t::Debug, [&] { return "Serializing component " + quoted(name()) + " state"; });
        for (const auto& f : committed_files_) {
            auto* out = state.add_file_states();
            out->set_name(f.name);
            out->set_size(f.size);
            out->set_md5(f.md5);
        }
    }

    void deserialize(const qe::cache::ComponentState& state) override
    {
        const auto s = current();
        if (s->path.empty())
            return;
        cf_log(cf_log_t::Debug, [&] { return "Deserializing component " + quoted(name()) + " state"; });
        for (const auto& f : state.file_states())
            committed_files_.push_back({f.name(), static_cast<uint32_t>(f.size()), f.md5()});
        std::sort(committed_files_.begin(), committed_files_.end(), order(*s));
    }

    bool verify() override
    {
        const auto s = current();
        disk_files_.clear();
        if (s->path.empty())
            return true;
        cf_log(cf_log_t::Info, [&] { return "Verifying component " + quoted(name()) + " state"; });
        scan(*s);
        if (Traits::directory) {
            if (disk_files_.size() != committed_files_.size()) {
                cf_log(cf_log_t::Debug, "Number of files not equal");
                return false;
            }
            const auto ord = order(*s);
            for (size_t i = 0; i < disk_files_.size(); ++i)
                if (ord(disk_files_[i], committed_files_[i]) || ord(committed_files_[i], disk_files_[i]))
                    return mismatch(disk_files_[i], committed_files_[i]);
            return true;
        }
        if (disk_files_.size() != 1) {
            cf_log(cf_log_t::Debug, "No files on disk found");
            return false;
        }
        if (committed_files_.size() != 1) {
            cf_log(cf_log_t::Debug, "No files expected");
            return false;
        }
        const auto& disk = disk_files_[0];
        const auto& committed = committed_files_[0];
        if (disk.size == committed.size && disk.md5 == committed.md5)
            return true;
        return mismatch(disk, committed);
    }

    void start_update() override
    {
        scanned_ = current();
        disk_files_.clear();
        if (scanned_->path.empty())
            return;
        cf_log(cf_log_t::Info, [&] { return "Starting update of component " + quoted(name()); });
        scan(*scanned_);
    }

    void propose_update(const std::vector<file_state_t>& offered, std::vector<char>& needed,
                        zv::InstallRequest& request) override
    {
        const auto s = scanned_ ? scanned_ : current();
        if (s->path.empty())
            return;
        const auto ord = order(*s);
        std::vector<file_state_t> candidates;
        for (const auto& f : offered) {
            const std::string last = last_component(f.name);
            if (s->mask.matches(last))
                candidates.push_back({last, f.size, f.md5});
        }
        std::sort(candidates.begin(), candidates.end(), ord);

        std::vector<file_state_t> added, old, same;
        std::set_difference(candidates.begin(), candidates.end(), disk_files_.begin(), disk_files_.end(),
                            std::back_inserter(added), ord);
        std::set_difference(disk_files_.begin(), disk_files_.end(), candidates.begin(), candidates.end(),
                            std::back_inserter(old), ord);
        std::set_intersection(disk_files_.begin(), disk_files_.end(), candidates.begin(), candidates.end(),
                              std::back_inserter(same), ord);

        pending_files_.clear();
        for (const auto& f : same) {
            request.add_up_to_date(target(*s, f));
            pending_files_.push_back(f);
        }
        const file_order_t by_key(s->mask, true, false);
        for (const auto& f : old) {
            const auto it = std::lower_bound(added.begin(), added.end(), f, by_key);
            if (it == added.end() || by_key(f, *it))
                request.add_to_remove(target(*s, f));
        }
        for (const auto& f : added) {
            auto* item = request.add_to_place();
            item->set_source(f.name);
            item->set_destination(destination(*s, s->mask.key(f.name).value_or(f.name)));
            pending_files_.push_back(f);
        }
        for (size_t i = 0; i < offered.size() && i < needed.size(); ++i) {
            const auto it = std::lower_bound(added.begin(), added.end(), offered[i], ord);
            if (it != added.end() && !ord(offered[i], *it))
                needed[i] = '1';
        }
        keep_placed_files(request);
    }

    void rollback() override
    {
        pending_files_.clear();
        scanned_.reset();
        cf_log(cf_log_t::Info, [&] { return "Component " + quoted(name()) + " update rolled back"; });
    }

    void commit() override
    {
        const auto s = scanned_ ? scanned_ : current();
        committed_files_.swap(pending_files_);
        pending_files_.clear();
        std::sort(committed_files_.begin(), committed_files_.end(), order(*s));
        scanned_.reset();
        cf_log(cf_log_t::Info, [&] { return "Component " + quoted(name()) + " updated"; });
    }

private:
    struct settings_t {
        file_mask_t mask;
        std::string path;
    };

    std::shared_ptr<const settings_t> current() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }

    static file_order_t order(const settings_t& s) { return file_order_t(s.mask, Traits::directory, true); }

    static std::string joined(const settings_t& s, const std::string& name)
    {
        return s.path.back() == '/' ? s.path + name : s.path + "/" + name;
    }
    static std::string target(const settings_t& s, const file_state_t& f)
    {
        return Traits::directory ? joined(s, f.name) : s.path;
    }
    static std::string destination(const settings_t& s, const std::string& key)
    {
        return Traits::directory ? joined(s, key) : s.path;
    }

    bool mismatch(const file_state_t& disk, const file_state_t& committed) const
    {
        cf_log(cf_log_t::Debug, [&] {
            return "Files not equal: " + disk.name + "(" + std::to_string(disk.size) + ", " + disk.md5 + ") vs " +
                   committed.name + "(" + std::to_string(committed.size) + ", " + committed.md5 + ")";
        });
        return false;
    }

    // Fills disk_files_ (sorted); EC_BAD_CONFIG when the files cannot be read.
    void scan(const settings_t& s)
    {
        try {
            if (Traits::directory)
                scan_directory(s);
            else
                scan_file(s);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, [&] {
                return "Cannot check component " + quoted(name()) + (Traits::directory ? " files: " : " file: ") +
                       current_exception_text(e);
            });
            throw boost::system::system_error(zv::make_error_code(zv::EC_BAD_CONFIG));
        }
        std::sort(disk_files_.begin(), disk_files_.end(), order(s));
    }

    void scan_directory(const settings_t& s)
    {
        for (fs::directory_iterator it(s.path), end; it != end; ++it) {
            boost::this_thread::interruption_point();
            const fs::path entry = it->path();
            const std::string file = entry.filename().string();
            const auto key = s.mask.key(file);
            if (!key || *key != file)
                continue;
            if (fs::symlink_status(entry).type() != fs::regular_file) {
                cf_log(cf_log_t::Notice,
                       [&] { return "Removing non-regular file: " + qe::utils::path_quoted(entry.string()); });
                fs::remove(entry);
                continue;
            }
            disk_files_.push_back(qe::utils::get_file_info(entry.string()));
        }
    }

    void scan_file(const settings_t& s)
    {
        if (!fs::exists(fs::status(s.path)))
            return;
        if (fs::symlink_status(s.path).type() != fs::regular_file)
            throw boost::system::system_error(zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE), s.path);
        disk_files_.push_back(qe::utils::get_file_info(s.path));
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const settings_t> settings_ = std::make_shared<settings_t>();
    std::shared_ptr<const settings_t> scanned_;  // of the update's scan, until commit or rollback
    std::vector<file_state_t> disk_files_;
    std::vector<file_state_t> committed_files_;
    std::vector<file_state_t> pending_files_;
};

namespace {

struct zvs_traits {
    static constexpr const char* name = "zvs";
    static constexpr bool directory = true;
    static std::string path(const zv::QEAgentConfig& c) { return c.zvs_dir(); }
    static std::string fixed_part(const zv::QEAgentConfig&) { return ".zvs"; }
};
struct engine_traits {
    static constexpr const char* name = "engine";
    static constexpr bool directory = false;
    static std::string path(const zv::QEAgentConfig& c) { return c.core_engine_path(); }
    static std::string fixed_part(const zv::QEAgentConfig&) { return "zarvo32.dll"; }
};
struct antispam_core_traits {
    static constexpr const char* name = "antispam core";
    static constexpr bool directory = false;
    static std::string path(const zv::QEAgentConfig& c) { return c.antispam_core_path(); }
    static std::string fixed_part(const zv::QEAgentConfig& c)
    {
        if (c.antispam_core().empty())
            cf_log(cf_log_t::Warning, "Config option AntispamCore is empty");
        return c.antispam_core();
    }
};
struct vdb_traits {
    static constexpr const char* name = "vdb";
    static constexpr bool directory = true;
    static std::string path(const zv::QEAgentConfig& c) { return c.virus_base_dir(); }
    static std::string fixed_part(const zv::QEAgentConfig&) { return ".vdb"; }
};
struct antispam_traits {
    static constexpr const char* name = "antispam";
    static constexpr bool directory = true;
    static std::string path(const zv::QEAgentConfig& c) { return c.antispam_dir(); }
    static std::string fixed_part(const zv::QEAgentConfig&) { return ".kwo"; }
};

}  // namespace

std::shared_ptr<component_t> component_factory_t::create_zvs() { return std::make_shared<basic_component_t<zvs_traits>>(); }
std::shared_ptr<component_t> component_factory_t::create_engine()
{
    return std::make_shared<basic_component_t<engine_traits>>();
}
std::shared_ptr<component_t> component_factory_t::create_antispam_core()
{
    return std::make_shared<basic_component_t<antispam_core_traits>>();
}
std::shared_ptr<component_t> component_factory_t::create_vdb() { return std::make_shared<basic_component_t<vdb_traits>>(); }
std::shared_ptr<component_t> component_factory_t::create_antispam()
{
    return std::make_shared<basic_component_t<antispam_traits>>();
}

}  // namespace qe::update
