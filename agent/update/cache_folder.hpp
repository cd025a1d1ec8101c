#pragma once
// What the update cache directory holds, and its tidying. The directory is
// opened without following a link at its last component; below it nothing is
// ever followed: a link counts nothing and is removed as a link.
//
// Blocks on the disk; callers keep it to small folders on the io thread or
// run it on a product's worker.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qe::update {

// The bytes of the regular files below `dir`, at any depth, leaving out the
// entries of `dir` named in `except`. A missing directory holds nothing.
uint64_t held_bytes(const std::string& dir, const std::set<std::string>& except = {});

// Removes every entry of `dir` but the regular files named in `kept`: other
// files, links, FIFOs and whole directories. Gives the paths removed; a
// directory that cannot be read raises.
std::vector<std::string> remove_unowned(const std::string& dir, const std::set<std::string>& kept);

// Removes each file (a link, not its target) at Debug "Removing: " + path,
// ignoring every error: a file never written is simply absent.
void remove_files(const std::vector<std::string>& paths);

}  // namespace qe::update
