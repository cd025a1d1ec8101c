#include "frame/ini/ini_operations.hpp"

#include "frame/ini/ini_scanner.hpp"
#include "frame/log/agent_log.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace {

const cf_ini_section_t* as_header(const std::unique_ptr<cf_ini_slice_t>& slice)
{
    return dynamic_cast<const cf_ini_section_t*>(slice.get());
}

const cf_ini_option_t* as_option(const std::unique_ptr<cf_ini_slice_t>& slice)
{
    return dynamic_cast<const cf_ini_option_t*>(slice.get());
}

bool is_option_of(const std::unique_ptr<cf_ini_slice_t>& slice, const std::string& key)
{
    const cf_ini_option_t* option = as_option(slice);
    return option && cf_lex_name_equal(option->key, key);
}

// Walks the document tracking whether the current slice lies in a section
// named `section`: a header sets the flag to whether it matches.
template <class Visit>
void walk_sections(const cf_ini_slices_t& document, const std::string& section, Visit visit)
{
    bool matching = false;
    for (size_t i = 0; i < document.size(); ++i) {
        const cf_ini_section_t* header = as_header(document[i]);
        if (header)
            matching = cf_lex_name_equal(header->name, section);
        visit(i, header != nullptr, matching);
    }
}

// Keeps the slices for which `drop` answers false, in order.
template <class Drop>
bool remove_slices(cf_ini_slices_t& document, Drop drop)
{
    const size_t before = document.size();
    size_t index = 0;
    std::erase_if(document, [&](const std::unique_ptr<cf_ini_slice_t>&) { return drop(index++); });
    return document.size() != before;
}

// Inserts `slices` before position `at`. Slices already in the document
// keep their bytes, except that the last one gets its line end when the
// insertion is at the end (a file without a final line end); mid-document
// the scanner starts an item right after a slice that ends mid-line. The
// last inserted slice gets its line end when something follows it, so a
// scanned text without one does not swallow the next slice.
void insert_slices(cf_ini_slices_t& document, size_t at, cf_ini_slices_t slices)
{
    if (slices.empty())
        return;
    if (at > 0 && at == document.size())
        document[at - 1]->ensure_line_end();
    if (at < document.size())
        slices.back()->ensure_line_end();
    document.insert(document.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(slices.begin()),
                    std::make_move_iterator(slices.end()));
}

cf_ini_slices_t one_slice(std::unique_ptr<cf_ini_slice_t> slice)
{
    cf_ini_slices_t slices;
    slices.push_back(std::move(slice));
    return slices;
}

std::unique_ptr<cf_ini_slice_t> new_option(const std::string& key, const std::vector<std::string>& values)
{
    return std::make_unique<cf_ini_option_t>(key, values);
}

size_t first_header(const cf_ini_slices_t& document)
{
    size_t i = 0;
    while (i < document.size() && !as_header(document[i]))
        ++i;
    return i;
}

// The options before the first header: the top level of a change tree.
bool erase_head_option(cf_ini_slices_t& document, const std::string& key)
{
    const size_t head = first_header(document);
    return remove_slices(document, [&](size_t i) { return i < head && is_option_of(document[i], key); });
}

// The new option goes where the last old one was, else after the last head
// option, else at the end of the head (before the first header).
void set_head_option(cf_ini_slices_t& document, const std::string& key, const std::vector<std::string>& values)
{
    const size_t head = first_header(document);
    std::vector<bool> drop(document.size());
    std::optional<size_t> removed_at, after_option;
    size_t kept = 0;
    for (size_t i = 0; i < head; ++i) {
        if (is_option_of(document[i], key)) {
            drop[i] = true;
            removed_at = kept;
            continue;
        }
        if (as_option(document[i]))
            after_option = kept + 1;
        ++kept;
    }
    remove_slices(document, [&](size_t i) { return drop[i]; });
    insert_slices(document, removed_at.value_or(after_option.value_or(kept)), one_slice(new_option(key, values)));
}

}  // namespace

std::string join_strings(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string cf_ini_section_text(const cf_ini_slices_t& document, const std::string& section)
{
    std::string out;
    walk_sections(document, section, [&](size_t i, bool header, bool matching) {
        if (matching && !header)
            document[i]->print(out);
    });
    return out;
}

bool cf_ini_erase_section(cf_ini_slices_t& document, const std::string& section)
{
    std::vector<bool> drop(document.size());
    walk_sections(document, section, [&](size_t i, bool, bool matching) { drop[i] = matching; });
    return remove_slices(document, [&](size_t i) { return drop[i]; });
}

bool cf_ini_erase_option(cf_ini_slices_t& document, const std::string& section, const std::string& key)
{
    std::vector<bool> drop(document.size());
    walk_sections(document, section,
                  [&](size_t i, bool, bool matching) { drop[i] = matching && is_option_of(document[i], key); });
    return remove_slices(document, [&](size_t i) { return drop[i]; });
}

void cf_ini_set_section_text(cf_ini_slices_t& document, const std::string& section, const std::string& text)
{
    cf_ini_slices_t content = cf_ini_parse(text.data(), text.size());
    for (const auto& slice : content)
        if (as_header(slice))
            throw std::runtime_error("ini-section with section title");

    std::vector<bool> drop(document.size());
    std::optional<size_t> last_dropped;
    walk_sections(document, section, [&](size_t i, bool, bool matching) {
        drop[i] = matching;
        if (matching)
            last_dropped = i;
    });
    // Where the last removed slice was, counted among the slices kept.
    size_t at = document.size();
    if (last_dropped)
        at = static_cast<size_t>(std::count(drop.begin(), drop.begin() + static_cast<std::ptrdiff_t>(*last_dropped),
                                            false));
    remove_slices(document, [&](size_t i) { return drop[i]; });
    if (!last_dropped)
        at = document.size();

    content.insert(content.begin(), std::make_unique<cf_ini_section_t>(section));
    insert_slices(document, at, std::move(content));
}

void cf_ini_clear_section(cf_ini_slices_t& document, const std::string& section)
{
    std::vector<bool> drop(document.size());
    bool kept_header = false;
    walk_sections(document, section, [&](size_t i, bool header, bool matching) {
        if (!matching)
            return;
        if (header && !kept_header)
            kept_header = true;
        else
            drop[i] = true;
    });
    remove_slices(document, [&](size_t i) { return drop[i]; });
    if (!kept_header)
        insert_slices(document, document.size(), one_slice(std::make_unique<cf_ini_section_t>(section)));
}

void cf_ini_set_option(cf_ini_slices_t& document, const std::string& section, const std::string& key,
                       const std::vector<std::string>& values)
{
    std::vector<bool> drop(document.size());
    bool matched = false;
    // Positions counted among the slices kept.
    std::optional<size_t> removed_at;
    size_t after_last = 0, kept = 0;
    walk_sections(document, section, [&](size_t i, bool header, bool matching) {
        if (matching) {
            matched = true;
            if (is_option_of(document[i], key)) {
                drop[i] = true;
                removed_at = kept;
                return;
            }
            if (header || as_option(document[i]))
                after_last = kept + 1;
        }
        ++kept;
    });
    remove_slices(document, [&](size_t i) { return drop[i]; });
    if (matched) {
        insert_slices(document, removed_at.value_or(after_last), one_slice(new_option(key, values)));
        return;
    }
    cf_ini_slices_t added;
    if (!document.empty())
        added.push_back(std::make_unique<cf_ini_comment_t>("\n"));
    added.push_back(std::make_unique<cf_ini_section_t>(section));
    added.push_back(new_option(key, values));
    insert_slices(document, document.size(), std::move(added));
}

void cf_ini_apply(cf_ini_slices_t& document, const cf_lex_map_t& changes)
{
    if (changes.empty())
        return;
    std::vector<std::string> path;
    cf_ini_apply_changes(document, changes, path);
}

void cf_ini_apply_changes(cf_ini_slices_t& document, const cf_lex_map_t& entries, std::vector<std::string>& path)
{
    const std::string section = join_strings(path, ".");
    if (entries.empty()) {
        cf_ini_clear_section(document, section);
        cf_log(cf_log_t::Debug, [&] { return "IniFile: Clear [" + section + "] OK"; });
        return;
    }
    const bool top = path.empty();
    for (const cf_lex_entry_t& entry : entries) {
        const cf_lex_node_t& node = entry.node;
        if (node.values) {
            if (top)
                set_head_option(document, entry.name, *node.values);
            else
                cf_ini_set_option(document, section, entry.name, *node.values);
            cf_log(cf_log_t::Debug, [&] { return "IniFile: Change: [" + section + "] " + entry.name + " OK"; });
        }
        if (node.children) {
            path.push_back(entry.name);
            cf_ini_apply_changes(document, *node.children, path);
            path.pop_back();
        }
        if (node.values || node.children)
            continue;
        const bool option_erased =
            top ? erase_head_option(document, entry.name) : cf_ini_erase_option(document, section, entry.name);
        if (option_erased)
            cf_log(cf_log_t::Debug, [&] { return "IniFile: Erase: [" + section + "] " + entry.name + " OK"; });
        const std::string dotted = top ? entry.name : section + "." + entry.name;
        const bool section_erased = cf_ini_erase_section(document, dotted);
        if (section_erased)
            cf_log(cf_log_t::Debug, [&] { return "IniFile: Erase: [" + dotted + "] OK"; });
        if (!option_erased && !section_erased)
            cf_log(cf_log_t::Debug, [&] { return "IniFile: Erase: " + dotted + " Not found"; });
    }
}
