#pragma once
// The configuration tree: named entries holding a list of text values, a
// nested map, or nothing (nil), in insertion order -- the shape of
// zv::LexMap. Ini documents, change trees and LexMap messages meet in it.
//
// Names compare with cf_lex_name_equal: every "_" removed, letter case
// ignored (C tolower, byte by byte).

#include "frame/ini/ini_document.hpp"
#include "schemas/lexmap.pb.h"

#include <memory>
#include <string>
#include <vector>

struct cf_lex_entry_t;
using cf_lex_map_t = std::vector<cf_lex_entry_t>;

// A value list when `values` is set, a map when `children` is set, nil when
// neither is. An empty list or map differs from nil. Copies are deep.
struct cf_lex_node_t {
    cf_lex_node_t();
    ~cf_lex_node_t();
    cf_lex_node_t(const cf_lex_node_t& other);
    cf_lex_node_t& operator=(const cf_lex_node_t& other);
    cf_lex_node_t(cf_lex_node_t&&) noexcept;
    cf_lex_node_t& operator=(cf_lex_node_t&&) noexcept;

    // The list or map, made empty when unset; the other member is untouched.
    std::vector<std::string>& values_or_create();
    cf_lex_map_t& children_or_create();

    std::unique_ptr<std::vector<std::string>> values;
    std::unique_ptr<cf_lex_map_t> children;
};

struct cf_lex_entry_t {
    std::string name;  // as first inserted
    cf_lex_node_t node;
};

bool cf_lex_name_equal(const std::string& a, const std::string& b);
// Not empty, and every byte alphanumeric (C isalnum) or "_".
bool cf_lex_is_name(const std::string& name);
// Lower case without "_": the form under which names compare.
std::string cf_lex_name_key(const std::string& name);
// Snake case to capitalised words run together ("log_level" -> "LogLevel");
// a leading "_" and the second of two "_" are kept.
std::string cf_lex_name_camel(const std::string& name);

// The first entry of an equal name, or null.
cf_lex_node_t* cf_lex_find(cf_lex_map_t& map, const std::string& name);
const cf_lex_node_t* cf_lex_find(const cf_lex_map_t& map, const std::string& name);
// The first entry of an equal name, else a new nil entry at the end.
cf_lex_node_t& cf_lex_get_or_add(cf_lex_map_t& map, const std::string& name);
// Removes every entry of an equal name.
void cf_lex_erase(cf_lex_map_t& map, const std::string& name);
std::vector<std::string> cf_lex_names(const cf_lex_map_t& map);
// Same size; position by position equal names and equal nodes (values
// compare exactly, maps recursively).
bool cf_lex_equal(const cf_lex_map_t& a, const cf_lex_map_t& b);

// Options of equal names land in one entry: values concatenate, a later map
// replaces an earlier one.
cf_lex_map_t cf_lex_from_proto(const zv::LexMap& message);
void cf_lex_merge_from_proto(cf_lex_map_t& map, const zv::LexMap& message);
cf_lex_node_t cf_lex_node_from_proto(const zv::LexOption& option);
// Appends the entries as options. A node that holds both a list and a map
// (an ini document can give one) becomes two options of its name, the list
// first, which read back into one entry.
void cf_lex_to_proto(const cf_lex_map_t& map, zv::LexMap* message);

// Sections nest by their dotted names; options before the first header are
// left out; repeated keys accumulate their values.
cf_lex_map_t cf_ini_to_tree(const cf_ini_slices_t& document);

// Writes the tree to the agent log at `level`, one line per value:
//   prefix.name = "value" | = <empty list> | = <empty map> | = <nil>
// Values at or below a secret-like name (cf_lex_secret_name) print as
// "***", and so do the passwords of URLs in any value.
void cf_lex_log(int level, const std::string& prefix, const cf_lex_map_t& map);
void cf_lex_log_entry(int level, const std::string& path, const cf_lex_entry_t& entry);

// True for names whose values must never reach a log: their key form holds
// "password", "passwd", "passphrase", "pwd", "secret", "token",
// "credential", "privatekey" or "apikey".
bool cf_lex_secret_name(const std::string& name);
