#pragma once
// An ini file as an ordered list of slices (comment blocks, section headers,
// options), each keeping the exact source text it was read from, so that a
// document printed without changes gives back its input byte for byte. A
// slice made by an operation has no source text and prints in a canonical
// form.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class cf_ini_slice_t {
public:
    explicit cf_ini_slice_t(std::string text = {}) : text(std::move(text)) {}
    virtual ~cf_ini_slice_t() = default;

    // Writes the slice: its source text, or the canonical form without one.
    virtual void print(std::ostream& out) const;
    virtual void print(std::string& out) const = 0;
    // Appends "\n" to a source text that does not end with one.
    virtual void ensure_line_end();

    std::string text;
};

// Consecutive comment lines ("#" or ";") and empty lines; its text is never
// empty, also when an operation makes it.
class cf_ini_comment_t : public cf_ini_slice_t {
public:
    explicit cf_ini_comment_t(std::string text) : cf_ini_slice_t(std::move(text)) {}
    void print(std::string& out) const override;
    using cf_ini_slice_t::print;
    void ensure_line_end() override;
};

class cf_ini_section_t : public cf_ini_slice_t {
public:
    explicit cf_ini_section_t(std::string name) : name(std::move(name)) {}
    cf_ini_section_t(std::string text, std::string name) : cf_ini_slice_t(std::move(text)), name(std::move(name)) {}
    // "[" name "]\n" without source text.
    void print(std::string& out) const override;
    using cf_ini_slice_t::print;

    std::string name;
};

class cf_ini_option_t : public cf_ini_slice_t {
public:
    cf_ini_option_t(std::string key, std::vector<std::string> values)
        : key(std::move(key)), values(std::move(values))
    {
    }
    cf_ini_option_t(std::string text, std::string key, std::vector<std::string> values)
        : cf_ini_slice_t(std::move(text)), key(std::move(key)), values(std::move(values))
    {
    }
    // Without source text: key " =\n" for no values, else one line
    // key " = " value "\n" per value, the value quoted where it must be.
    void print(std::string& out) const override;
    using cf_ini_slice_t::print;

    std::string key;
    std::vector<std::string> values;
};

using cf_ini_slices_t = std::vector<std::unique_ptr<cf_ini_slice_t>>;

// The value as an option line writes it: unchanged, or double-quoted with
// inner double quotes doubled when it would not read back as itself bare.
std::string cf_ini_value_form(const std::string& value);

// Every slice's print output in order.
std::string cf_ini_print(const cf_ini_slices_t& document);
