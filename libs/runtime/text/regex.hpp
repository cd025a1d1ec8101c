#pragma once
// runtime::pcre::regex_t: a compiled PCRE pattern with match, capture,
// template, replace and split operations on byte strings. Patterns and
// subjects may come from configuration, so every match runs under PCRE's
// match and recursion limits and a bounded JIT stack. A compiled object may
// be matched from several threads at once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/lstr.hpp"

struct real_pcre;
struct pcre_extra;

namespace runtime::pcre {

// Wrapper flags (the letters of the qr{...} form).
enum : int {
    rx_anchored = 0x01,   // a
    rx_caseless = 0x02,   // i
    rx_dollar_end = 0x04, // e
    rx_dotall = 0x08,     // s
    rx_extended = 0x10,   // x
    rx_multiline = 0x20,  // m
    rx_ungreedy = 0x40,   // u
    rx_utf8 = 0x80,       // 8
};

int to_pcre_options(int flags);
int from_pcre_options(int options);
int compile_options(int options);
int exec_options(int options);

// Limits every match runs under.
constexpr unsigned long match_limit = 1000000;
constexpr unsigned long recursion_limit = 10000;
constexpr int jit_stack_max = 1 << 20;

namespace stat {
namespace compile { extern uint64_t calls, size, time; }
namespace match { extern uint64_t calls, size, time; }
}  // namespace stat

// Switches read once before main (read_switches) and by tests.
extern bool jit_enabled;    // ZRVCSD_PCRE_JIT
extern bool regexp_debug;   // ZRVCSD_REGEXP_DEBUG
void read_switches();

using groups_t = std::vector<std::pair<int, int>>;

// Raises regex_exception with the text of a PCRE match error (not for -1).
void check_exec(int code, const char* subject, int length, int offset);

class regex_t {
public:
    regex_t() = default;
    regex_t(const char* expression, int flags);
    regex_t(const regex_t& other);
    regex_t(regex_t&& other) noexcept;
    regex_t& operator=(const regex_t& other);
    regex_t& operator=(regex_t&& other) noexcept;
    ~regex_t();

    void assign(const runtime::lstr_t& expression);
    void reset();
    bool compiled() const { return compiled_ != nullptr; }
    bool jit() const { return jit_; }
    const std::string& expression() const { return expression_; }
    int options() const { return options_; }

    bool match(const char* subject, int length = -1, int start = 0) const;
    bool match(groups_t& groups, const char* subject, int length = -1, int start = 0) const;
    bool match_all(groups_t& out, const char* subject, int length = -1, int start = 0) const;
    void substring(std::string& out, const char* subject, const groups_t& groups, unsigned index) const;
    void substrings(std::vector<std::string>& out, const char* subject, const groups_t& groups) const;
    std::vector<runtime::lstr_t> views(const groups_t& groups, const char* subject) const;
    void named_substring(std::string& out, const char* subject, const groups_t& groups, const char* name) const;
    bool format(std::string& out, const char* subject, int length, const char* templ, int template_length) const;
    std::string replace_all(const char* subject, int length, const char* replacement, int replacement_length) const;
    void split(std::vector<std::string>& out, const char* subject, bool keep_empty, unsigned max_fields) const;

private:
    void compile();
    int exec(const char* subject, int length, int start, int* vector, int size) const;
    int capture_count() const;

    std::string expression_;
    real_pcre* compiled_ = nullptr;
    pcre_extra* study_ = nullptr;
    int options_ = 0;
    bool jit_ = false;
};

// Expands a template against a capturing match (\0-\9, \a-\z for 10-35).
void expand(std::string& out, const char* subject, const groups_t& groups, const char* templ, int template_length);

bool parse_qr(const runtime::lstr_t& text, std::string& expression, int& flags, std::string& flag_letters, bool log);

std::string version();

}  // namespace runtime::pcre
