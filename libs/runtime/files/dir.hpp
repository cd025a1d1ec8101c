#pragma once
// Directory listings, tree walks, removal by age, tree copy and file search.
// Walks that remove or copy never follow symbolic links: a link is handled
// as an entry of its own and never descended into.

#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/files/file_path.hpp"

namespace runtime::dir {

// One directory read once into path objects sorted by name (UTF-16 code
// units, a prefix first). A read failure does not raise: error holds the full
// text, reason the bare errno text.
class listing_t {
public:
    using entries_t = std::deque<std::unique_ptr<file::path_t>>;

    listing_t(const runtime::path::parts_t& directory, const char* pattern = nullptr);
    listing_t(const std::string& directory, const char* pattern = nullptr);
    listing_t(const file::path_t& directory, const char* pattern = nullptr);
    explicit listing_t(const std::vector<std::string>& names);
    // The entries of an open directory descriptor (left open), named below
    // `directory`.
    listing_t(int dir_fd, const std::string& directory);
    listing_t(listing_t&& other) noexcept;
    listing_t& operator=(listing_t&& other) noexcept;
    void swap(listing_t& other) noexcept;

    const std::string& error() const { return error_; }
    const std::string& reason() const { return reason_; }
    const std::string& directory() const { return directory_; }
    const entries_t& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

    std::unique_ptr<file::path_t> pop_front();
    void push_back(std::unique_ptr<file::path_t> entry, bool sort);
    void splice(listing_t& other);

private:
    void read(const char* pattern);
    void read_entries(int fd, const char* pattern);
    void sort();

    std::string error_;
    entries_t entries_;
    std::string directory_;
    std::string reason_;
};

void create_dir_strict(const char* path, bool must_be_new, bool create_parents);

using visit_t = std::function<void(file::path_t&)>;
// Depth first, post-order; a missing path is ignored; links are files.
// Directories are entered through descriptors (openat with O_NOFOLLOW), so a
// directory swapped for a link during the walk is never followed.
void walk(const char* path, bool include_top, const visit_t& on_file, const visit_t& on_dir);

// Removes the tree (age 0) or its entries not accessed for `age` seconds.
void remove_old(const char* path, bool keep_top, bool strict, time_t age);

// Breadth first: files are copied (mode 0644), links recreated as links,
// directories made (0755) and entered through descriptors from the top down,
// never through a link, even one swapped in during the copy; other entries
// are skipped.
void copy_tree(const char* source, const char* target, bool overwrite, bool allow_link);

// Sorted full paths below root; the pattern is matched against the full path.
// Directories reached through links are searched, each directory once.
std::vector<std::string> find_files(const char* root, bool files_only, const char* pattern);

}  // namespace runtime::dir
