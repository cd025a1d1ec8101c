#pragma once
// Ini files on disk. A file is replaced through the runtime's atomic writer:
// until the new text is complete and synced the old file stays as it was.

#include "frame/ini/ini_document.hpp"
#include "frame/ini/lex_tree.hpp"

#include <string>

// Raises the file layer's error for an unreadable file, the scanner's for
// a syntax error.
cf_ini_slices_t cf_ini_read_file(const std::string& path);
// Keeps the mode of the file it replaces; a new file gets 0600 (ini files
// may hold credentials).
void cf_ini_write_file(const std::string& path, const cf_ini_slices_t& document);
// Reads, applies the change tree (cf_ini_apply) and writes back: the new
// file differs from the old only where a setting changed.
void cf_ini_apply_file(const std::string& path, const cf_lex_map_t& changes);
