#pragma once
// Reading and changing parts of an ini document in place; every slice an
// operation does not touch keeps its source text. A section is a header
// and the slices after it up to the next header; headers match a name by
// cf_lex_name_equal, and every operation treats all headers of that name.
// Slices before the first header belong to no section and are left alone.

#include "frame/ini/ini_document.hpp"
#include "frame/ini/lex_tree.hpp"

#include <string>
#include <vector>

// The printed content (headers left out) of every matching section.
std::string cf_ini_section_text(const cf_ini_slices_t& document, const std::string& section);
// Removes every matching section with its content; true when any was there.
bool cf_ini_erase_section(cf_ini_slices_t& document, const std::string& section);
// Removes the options of an equal key from every matching section.
bool cf_ini_erase_option(cf_ini_slices_t& document, const std::string& section, const std::string& key);
// Replaces every matching section by one section holding the scanned
// `text`, at the place of the last one (else at the end). Text holding a
// header raises std::runtime_error "ini-section with section title", a
// syntax error raises the scanner's error; both leave the document as it was.
void cf_ini_set_section_text(cf_ini_slices_t& document, const std::string& section, const std::string& text);
// Leaves the first matching section, empty, and removes the others; makes
// the section at the end when there is none.
void cf_ini_clear_section(cf_ini_slices_t& document, const std::string& section);
// Leaves exactly one option `key` with `values` in the matching sections:
// at the place of the last old one, else after the last option of the
// section (comments trailing the section stay after it); a missing section
// is appended after an empty line.
void cf_ini_set_option(cf_ini_slices_t& document, const std::string& section, const std::string& key,
                       const std::vector<std::string>& values);

// Applies a change tree: a child map is a section level (an empty one clears
// the section), a value list an option to set, nil an option or section to
// remove. Each change logs a Debug line ("IniFile: Change: [s] k OK", ...).
// Value lists and nil entries at the top level address the options before
// the first header, which belong to no section.
void cf_ini_apply(cf_ini_slices_t& document, const cf_lex_map_t& changes);
void cf_ini_apply_changes(cf_ini_slices_t& document, const cf_lex_map_t& entries, std::vector<std::string>& path);

std::string join_strings(const std::vector<std::string>& parts, const char* separator);
