#include "runtime/files/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/platform/dir_entries.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/regex.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;
using runtime::file::path_t;

namespace runtime::dir {

namespace {

#define DIR_DEBUG3(...) logging::log_at(logging::SS_FILESYS, logging::LL_DEBUG3, __VA_ARGS__)

}  // namespace

listing_t::listing_t(const runtime::path::parts_t& directory, const char* pattern)
    : directory_(directory.u_full().native())
{
    read(pattern);
}

listing_t::listing_t(const std::string& directory, const char* pattern)
    : listing_t(runtime::path::parts_t(false, runtime::lstr_t(directory)), pattern)
{
}

listing_t::listing_t(const path_t& directory, const char* pattern) : listing_t(directory.parts(), pattern) {}

listing_t::listing_t(const std::vector<std::string>& names)
{
    try {
        for (const std::string& name : names)
            entries_.push_back(std::make_unique<path_t>(runtime::lstr_t(name)));
        sort();
    } catch (const std::exception& e) {
        error_ = reason_ = e.what();
    }
}

listing_t::listing_t(listing_t&& other) noexcept { swap(other); }

listing_t& listing_t::operator=(listing_t&& other) noexcept
{
    listing_t taken(std::move(other));
    swap(taken);
    return *this;
}

void listing_t::swap(listing_t& other) noexcept
{
    error_.swap(other.error_);
    entries_.swap(other.entries_);
    directory_.swap(other.directory_);
    reason_.swap(other.reason_);
}

std::unique_ptr<path_t> listing_t::pop_front()
{
    if (entries_.empty())
        return nullptr;
    std::unique_ptr<path_t> first = std::move(entries_.front());
    entries_.pop_front();
    return first;
}

void listing_t::push_back(std::unique_ptr<path_t> entry, bool sort_now)
{
    entries_.push_back(std::move(entry));
    if (sort_now)
        sort();
}

void listing_t::splice(listing_t& other)
{
    for (auto& entry : other.entries_)
        entries_.push_back(std::move(entry));
    other.entries_.clear();
}

void listing_t::sort()
{
    std::vector<std::pair<std::u16string, std::unique_ptr<path_t>>> keyed;
    keyed.reserve(entries_.size());
    for (auto& entry : entries_)
        keyed.emplace_back(entry->u_name().text(), std::move(entry));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries_.clear();
    for (auto& [key, entry] : keyed)
        entries_.push_back(std::move(entry));
}

listing_t::listing_t(int dir_fd, const std::string& directory) : directory_(directory) { read_entries(dir_fd, nullptr); }

void listing_t::read(const char* pattern)
{
    int fd = -1;
    if (!file::sys_open(fd, directory_.c_str(), file::of_read, 0)) {
        reason_ = errno_text(errno);
        error_ = "unable to open directory \"" + directory_ + "\" because of " + reason_;
        return;
    }
    file::fd_closer_t closer(fd);
    read_entries(fd, pattern);
}

void listing_t::read_entries(int fd, const char* pattern)
{
    runtime::pcre::regex_t filter;
    if (pattern)
        filter = runtime::pcre::regex_t(pattern, 0);
    struct stat st {};
    const size_t size = ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? 8 * static_cast<size_t>(st.st_blksize) : 65536;
    std::vector<char> buffer(size);
    const runtime::lstr_t dir(directory_);
    for (;;) {
        const ssize_t n = platform::get_dir_entries(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            reason_ = errno_text(errno);
            error_ = "unable to read directory \"" + directory_ + "\" because of " + reason_;
            return;
        }
        platform::for_each_dir_record(buffer.data(), static_cast<size_t>(n), [&](const char* name) {
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                return;
            if (pattern && !filter.match(name))
                return;
            entries_.push_back(std::make_unique<path_t>(runtime::lstr_t(name), dir));
        });
    }
    sort();
}

void create_dir_strict(const char* path, bool must_be_new, bool create_parents)
{
    if (create_parents && file::create_path(runtime::lstr_t(path), 0755) == -1)
        dir_create_exception::raise("unable to create path to directory \"%s\" because of %s", path,
                                    errno_text(errno).c_str());
    const int r = retry_eintr([&] { return ::mkdir(path, 0755); });
    if (r == -1) {
        if (errno == EEXIST && !must_be_new)
            return;
        dir_create_exception::raise("unable to create directory \"%s\" because of %s", path,
                                    errno_text(errno).c_str());
    }
    DIR_DEBUG3("Directory \"%s\" has been created successfully", path);
}

namespace {

// Where an entry is found: its directory's descriptor and its name there
// (AT_FDCWD and the full path for the top of a walk).
struct place_t {
    int dir;
    const char* name;
};

using visit_at_t = std::function<void(path_t&, const place_t&)>;

// The directory `name` below the open directory `dir`, never through a
// symbolic link; -1 when it cannot be opened.
int open_dir_at(int dir, const char* name)
{
    return retry_eintr([&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

void walk_at(const place_t& at, path_t& entry, bool include_top, const visit_at_t& on_file, const visit_at_t& on_dir)
{
    struct stat st {};
    if (retry_eintr([&] { return ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
        return;
    file::fd_closer_t dir(-1);
    if (S_ISDIR(st.st_mode))
        dir.reset(open_dir_at(at.dir, at.name));
    if (dir.get() < 0) {
        // Gone or swapped for a link or file since the status: not entered.
        if (S_ISDIR(st.st_mode) && errno != ENOTDIR && errno != ELOOP && errno != ENOENT)
            remove_io_error_exception::raise("unable to read directory \"%s\" because of %s", entry.c_path(),
                                             ("unable to open directory \"" + entry.path() + "\" because of " +
                                              errno_text(errno)).c_str());
        if (include_top && (!S_ISDIR(st.st_mode) || errno != ENOENT))
            on_file(entry, at);
        return;
    }
    listing_t listing(dir.get(), entry.path());
    if (!listing.error().empty())
        remove_io_error_exception::raise("unable to read directory \"%s\" because of %s", entry.c_path(),
                                         listing.error().c_str());
    while (auto child = listing.pop_front())
        walk_at({dir.get(), child->c_name()}, *child, true, on_file, on_dir);
    if (include_top)
        on_dir(entry, at);
}

void walk_at(const char* path, bool include_top, const visit_at_t& on_file, const visit_at_t& on_dir)
{
    path_t top{runtime::lstr_t(path)};
    walk_at({AT_FDCWD, top.c_path()}, top, include_top, on_file, on_dir);
}

// Removes one entry where the walk found it, never through a link: a file
// without owner write permission gets it first.
bool remove_at(const place_t& at, bool directory)
{
    if (directory)
        return retry_eintr([&] { return ::unlinkat(at.dir, at.name, AT_REMOVEDIR); }) == 0;
    struct stat st {};
    if (::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))
        ::fchmodat(at.dir, at.name, (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
    return retry_eintr([&] { return ::unlinkat(at.dir, at.name, 0); }) == 0;
}

}  // namespace

void walk(const char* path, bool include_top, const visit_t& on_file, const visit_t& on_dir)
{
    walk_at(
        path, include_top, [&](path_t& entry, const place_t&) { on_file(entry); },
        [&](path_t& entry, const place_t&) { on_dir(entry); });
}

void remove_old(const char* path, bool keep_top, bool strict, time_t age)
{
    const time_t threshold = age != 0 ? ::time(nullptr) - age : 0;
    const auto action = [threshold, strict](bool directory, path_t& entry, const place_t& at) {
        if (threshold != 0 && !directory) {
            struct stat st {};
            const time_t accessed = ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_atime : 0;
            if (accessed > threshold) {
                DIR_DEBUG3("File \"%s\" is not too old, keep it", entry.c_path());
                return;
            }
        }
        const bool removed = remove_at(at, directory);
        const int e = errno;
        entry.refresh();
        errno = e;
        if (removed || errno == ENOENT) {
            DIR_DEBUG3("%s \"%s\" has been removed successfully", directory ? "Directory" : "File", entry.c_path());
            return;
        }
        if (threshold != 0 && directory && (errno == ENOTEMPTY || errno == EEXIST)) {
            DIR_DEBUG3("Directory \"%s\" is not empty, keep it", entry.c_path());
            return;
        }
        const std::string reason = errno_text(errno);
        if (strict)
            remove_io_error_exception::raise("unable to remove %s \"%s\" because of %s",
                                             directory ? "directory" : "file", entry.c_path(), reason.c_str());
        errno_guard_t guard;
        if (auto h = logging::is_logged(logging::SS_FILESYS, logging::LL_WARNING))
            logging::message(h, "Unable to remove %s \"%s\" because of %s", directory ? "directory" : "file",
                             entry.c_path(), reason.c_str());
    };
    walk_at(
        path, !keep_top, [&](path_t& entry, const place_t& at) { action(false, entry, at); },
        [&](path_t& entry, const place_t& at) { action(true, entry, at); });
}

namespace {

// Recreates the symbolic link found at `at` as a link.
void copy_link(const place_t& at, const path_t& source, const std::string& target, bool overwrite)
{
    path_t existing{runtime::lstr_t(target)};
    if (existing.is_link() || existing.exists()) {
        if (!overwrite)
            creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", source.c_path(),
                                            target.c_str(), "target already exists");
        existing.remove();
    }
    const std::string text = file::read_link_at(at.dir, at.name);
    if (text.empty() || file::create_path(runtime::lstr_t(target), 0755) == -1 ||
        ::symlink(text.c_str(), target.c_str()) != 0)
        creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", source.c_path(),
                                        target.c_str(), errno_text(errno).c_str());
}

// Opens the directory `relative` (names joined by '/', empty for the top
// itself) below the open directory `top` one name at a time, never through a
// symbolic link; -1 when a step fails.
int open_below(int top, const std::string& relative)
{
    file::fd_closer_t current(open_dir_at(top, "."));
    for (size_t start = 0; current.get() >= 0 && start < relative.size();) {
        const size_t slash = std::min(relative.find('/', start), relative.size());
        file::fd_closer_t next(open_dir_at(current.get(), relative.substr(start, slash - start).c_str()));
        current = std::move(next);
        start = slash + 1;
    }
    return current.release();
}

}  // namespace

// Breadth first. Each directory is reopened from the top's descriptor one
// name at a time with O_NOFOLLOW, so that a directory swapped for a link after
// it was listed is not entered; files are opened the same way.
void copy_tree(const char* source, const char* target, bool overwrite, bool allow_link)
{
    const path_t top{runtime::lstr_t(source)};
    if (!top.exists())
        dir_create_exception::raise("unable to copy directory \"%s\" -> \"%s\" because of source directory not exists",
                                    source, target);
    if (!top.is_dir())
        dir_create_exception::raise("unable to copy directory \"%s\" -> \"%s\" because of source is not a directory",
                                    source, target);
    // The top is taken as the caller names it, a link to a directory included.
    const file::fd_closer_t root(retry_eintr([&] { return ::open(top.c_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (root.get() < 0)
        return;
    struct pending_t {
        std::string relative, from, to;
    };
    std::deque<pending_t> queue{{"", top.path(), target}};
    while (!queue.empty()) {
        const pending_t pair = std::move(queue.front());
        queue.pop_front();
        // An unreadable directory, or one gone or swapped since it was listed,
        // contributes nothing.
        const file::fd_closer_t dir(open_below(root.get(), pair.relative));
        if (dir.get() < 0)
            continue;
        listing_t listing(dir.get(), pair.from);
        while (auto entry = listing.pop_front()) {
            const place_t at{dir.get(), entry->c_name()};
            struct stat st {};
            if (retry_eintr([&] { return ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
                continue;
            const std::string destination = path_t(runtime::lstr_t(at.name), runtime::lstr_t(pair.to)).path();
            if (S_ISLNK(st.st_mode)) {
                copy_link(at, *entry, destination, overwrite);
            } else if (S_ISREG(st.st_mode)) {
                file::copy_file_at(at.dir, at.name, entry->c_path(), destination.c_str(), overwrite, allow_link, true);
            } else if (S_ISDIR(st.st_mode)) {
                if (file::create_path(runtime::lstr_t(destination), 0755) == -1)
                    dir_create_exception::raise("unable to create path to directory \"%s\" because of %s",
                                                destination.c_str(), errno_text(errno).c_str());
                create_dir_strict(destination.c_str(), false, false);
                queue.push_back({pair.relative.empty() ? std::string(at.name) : pair.relative + "/" + at.name,
                                 entry->path(), destination});
            }
        }
    }
}

std::vector<std::string> find_files(const char* root, bool files_only, const char* pattern)
{
    runtime::pcre::regex_t filter;
    if (pattern)
        filter = runtime::pcre::regex_t(pattern, 0);
    std::vector<std::string> found;
    std::set<std::pair<int64_t, int64_t>> visited;
    std::deque<path_t> queue;
    queue.emplace_back(runtime::lstr_t(root));
    visited.emplace(queue.front().dev(), queue.front().ino());
    while (!queue.empty()) {
        listing_t listing(queue.front());
        queue.pop_front();
        while (auto entry = listing.pop_front()) {
            if ((!files_only || entry->is_file()) && (!pattern || filter.match(entry->c_path())))
                found.push_back(entry->path());
            if (entry->is_dir() && visited.emplace(entry->dev(), entry->ino()).second)
                queue.push_back(std::move(*entry));
        }
    }
    std::stable_sort(found.begin(), found.end());
    return found;
}

}  // namespace runtime::dir
