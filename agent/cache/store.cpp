#include "agent/cache/store.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <string>
#include <unistd.h>

#include "frame/app/cache_keys.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "qe/proto/cache.pb.h"
#include "runtime/errors/errno_text.hpp"
#include "runtime/files/atomic_file.hpp"

namespace fs = boost::filesystem;

namespace qe::cache {

namespace {

constexpr int set_aside_names = 5;

// Renames `from` to `to` unless `to` exists; false with errno otherwise.
bool rename_no_replace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a second link fails as well when `to` exists.
    return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
}

// The State in `out`, its maps in key order so that equal States give equal bytes.
bool serialize(const State& state, std::string& out)
{
    const size_t size = state.ByteSizeLong();
    out.resize(size);
    google::protobuf::io::ArrayOutputStream array(out.data(), int(size));
    google::protobuf::io::CodedOutputStream stream(&array);
    stream.SetSerializationDeterministic(true);
    state.SerializeWithCachedSizes(&stream);
    return !stream.HadError() && size_t(stream.ByteCount()) == size;
}

}  // namespace

store_t::store_t(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}

store_t::~store_t() = default;

void store_t::set_cache_directory(const fs::path& dir)
{
    const fs::path path = dir / name_;
    const bool first = file_.path().empty();
    if (!first && path == file_.path())
        return;
    file_.set_path(path);
    state_->Clear();
    present_ = detached_ = synced_ = unsaved_ = false;
    for (const std::string& leftover : runtime::file::remove_leftovers(path.string()))
        cf_log(cf_log_t::Debug, [&] { return "Removed unfinished cache file: " + quoted(leftover); });
    const runtime::file::fd_closer_t fd = file_.open();
    if (fd.get() < 0)
        return;
    if (first) {
        const std::string made = cache_key_file_made_anew();
        if (!made.empty())
            cf_log(cf_log_t::Warning, "Cache key file " + quoted(made) +
                                          " was missing and has been made anew: a cache written with "
                                          "the former key cannot be read");
    }
    read_file(fd.get());
}

void store_t::read_file(int fd)
{
    cf_log(cf_log_t::Debug, [&] { return "Reading cache file: " + quoted(name_); });
    if (file_.read(fd, [this](const void* data, unsigned size) { accept(data, size); }))
        return;
    cf_log(cf_log_t::Error, "Cannot read cache store: Data file corrupted");
    set_aside();
    cf_log(cf_log_t::Error, "Starting in standalone mode");
}

void store_t::accept(const void* data, unsigned size)
{
    State parsed;
    // Parsed partially first: the library would print its own complaint.
    if (parsed.ParsePartialFromArray(data, int(size)) && parsed.IsInitialized() && parsed.version() == 1 &&
        serialize(parsed, written_)) {
        state_->Swap(&parsed);
        present_ = synced_ = true;
        return;
    }
    cf_log(cf_log_t::Debug, [&] { return "Cannot read cache file: " + quoted(name_) + ": Data file corrupted"; });
    set_aside();
}

std::vector<std::string> set_aside_paths(const std::string& path)
{
    std::vector<std::string> out;
    for (int i = 0; i < set_aside_names; ++i)
        out.push_back(path + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i)));
    return out;
}

void store_t::set_aside()
{
    const std::string& path = file_.path().string();
    for (const std::string& bad : set_aside_paths(path)) {
        if (rename_no_replace(path, bad)) {
            cf_log(cf_log_t::Error, "Refused cache file kept as " + quoted(bad));
            return;
        }
        if (errno != EEXIST)
            break;
    }
    if (errno == EEXIST) {
        if (::unlink(path.c_str()) == 0) {
            cf_log(cf_log_t::Error, "Refused cache file removed: " + std::to_string(set_aside_names) +
                                        " refused files are kept already beside it");
            return;
        }
    }
    const int cause = errno;
    cf_log(cf_log_t::Error, "Cannot set the refused cache file " + quoted(path) +
                                " aside: " + runtime::errno_text(cause) + "; the cache is not used");
    detached_ = true;
}

State* store_t::state()
{
    if (!present_) {
        state_->Clear();
        state_->set_version(1);
        present_ = true;
        write();
    }
    return state_.get();
}

void store_t::restore()
{
    state_->Clear();
    if (synced_)
        state_->ParsePartialFromString(written_);
    else
        present_ = false;
    unsaved_ = false;
}

void store_t::write()
{
    if (!present_ || !state_->IsInitialized())
        throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "state");
    std::string next;
    if (!serialize(*state_, next))
        throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "state");
    if (synced_ && next == written_) {
        unsaved_ = false;
        return;
    }
    cf_log(cf_log_t::Debug, [&] { return "Writing cache file: " + quoted(name_); });
    if (!detached_) {
        try {
            if (!file_.seal(next.data(), unsigned(next.size())))
                throw_system_error(zv::make_error_code(zv::EC_DATA_CORRUPTED), "state");
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, std::string("Cannot write cache store: ") + current_exception_text(e));
            restore();
            throw;
        }
        try {
            file_.replace();
        } catch (const std::exception& e) {
            // The disk's fault, never the caller's: the change stays in
            // memory and goes to the file with a later write.
            mark_unsaved(current_exception_text(e));
            return;
        }
    }
    written_.swap(next);
    synced_ = true;
    unsaved_ = false;
}

void store_t::mark_unsaved(const std::string& cause)
{
    // Each cause once until a write succeeds: a full disk fails every write.
    const bool known = unsaved_ && cause == unsaved_cause_;
    cf_log(known ? cf_log_t::Debug : cf_log_t::Error, "Cannot write cache store: " + cause);
    unsaved_ = true;
    unsaved_cause_ = cause;
    if (unsaved_handler_)
        unsaved_handler_();
}

void store_t::reset_server_state()
{
    if (!present_)
        return;
    State& s = *state_;
    s.clear_my_info();
    s.clear_scheduler();
    s.clear_message_queue();
    s.clear_data_bank();
    s.clear_connection_settings();
    s.clear_repository_state();
    s.clear_rights();
    s.clear_enterprise_agent();
    s.clear_enterprise_network();
    s.clear_unix_agent();
    s.clear_conf_stash();
    s.clear_overlay_state();
    s.clear_server_traits();
    write();
}

}  // namespace qe::cache
