#include "runtime/text/regex.hpp"

#include <pcre.h>

#include <cstring>

#include "runtime/process/switches.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/debug/monitoring.hpp"

using namespace exceptions_namespace;
namespace logging = runtime::logging;

namespace runtime::pcre {

namespace stat {
namespace compile { uint64_t calls, size, time; }
namespace match { uint64_t calls, size, time; }
}  // namespace stat

bool jit_enabled = false;
bool regexp_debug = false;

void read_switches()
{
    jit_enabled = switches::read_flag("ZRVCSD_PCRE_JIT");
    regexp_debug = switches::read_flag("ZRVCSD_REGEXP_DEBUG");
}

namespace {

struct option_pair_t {
    int flag;
    int option;
};
constexpr option_pair_t option_table[] = {
    {rx_anchored, PCRE_ANCHORED}, {rx_caseless, PCRE_CASELESS}, {rx_dollar_end, PCRE_DOLLAR_ENDONLY},
    {rx_dotall, PCRE_DOTALL},     {rx_extended, PCRE_EXTENDED}, {rx_multiline, PCRE_MULTILINE},
    {rx_ungreedy, PCRE_UNGREEDY}, {rx_utf8, PCRE_UTF8},
};
constexpr char flag_letters[] = "aiesxmu8";

const char* const exec_errors[] = {
    "null subject string",
    "unrecognized option",
    "bad magic code",
    "unknown opcode in compiled program",
    "no enough memory",
    "no such substring",
    "match limit was reached",
    "callout error",
    "bad UTF string",
    "bad offset inside UTF string",
    "partial match",
    "pattern contains items not supported for partial matching",
    "internal error",
    "negative ovecsize was passed",
    "unsupported DFA item",
    "back references as conditions are not supported for partial matching in DFA",
    "PCRE_ERROR_DFA_UMLIMIT",
    "PCRE_ERROR_DFA_WSSIZE",
    "DFA recursion limit reached",
    "recursion limit reached",
    "PCRE_ERROR_NULLWSLIMIT",
    "invalid combination of newline flags",
    "starting offset is negative or greater than the length of the string",
    "short UTF string",
    "recursion loop within the pattern",
    "the memory available for the JIT processing stack is not large enough",
    "pattern was compiled for another character length",
    "PCRE_ERROR_BADENDIANNESS",
    "PCRE_ERROR_DFA_BADRESTART",
    "invalid JIT options",
    "length argument is set to negative value",
    "the requested field is not set",
};

// One JIT stack per thread: a stack must not serve two matches at once.
struct jit_stack_holder_t {
    pcre_jit_stack* stack = nullptr;
    ~jit_stack_holder_t()
    {
        if (stack)
            pcre_jit_stack_free(stack);
    }
};

pcre_jit_stack* thread_jit_stack(void*)
{
    thread_local jit_stack_holder_t holder;
    if (!holder.stack)
        holder.stack = pcre_jit_stack_alloc(32 * 1024, jit_stack_max);
    return holder.stack;
}

#define REGEX_DEBUG3(...) logging::log_at(logging::SS_REGEXP, logging::LL_DEBUG3, __VA_ARGS__)

}  // namespace

int to_pcre_options(int flags)
{
    int options = 0;
    for (const auto& pair : option_table)
        if (flags & pair.flag)
            options |= pair.option;
    return options;
}

int from_pcre_options(int options)
{
    int flags = 0;
    for (const auto& pair : option_table)
        if (options & pair.option)
            flags |= pair.flag;
    return flags;
}

int compile_options(int options) { return options & 0x23FC7A7F; }
int exec_options(int options) { return options & 0x1DF0A590; }

void check_exec(int code, const char* subject, int length, int offset)
{
    if (code >= 0 || code == PCRE_ERROR_NOMATCH)
        return;
    std::string text;
    if (code <= -2 && code >= -33)
        text = exec_errors[-code - 2];
    else
        text = "unknown error " + std::to_string(code);
    regex_exception::raise("%s (length=%d offset=%d '%s')", text.c_str(), length, offset,
                           subject ? subject : "<null pointer>");
}

regex_t::regex_t(const char* expression, int flags) : expression_(expression ? expression : ""),
                                                      options_(to_pcre_options(flags))
{
    compile();
}

regex_t::regex_t(const regex_t& other) : expression_(other.expression_), options_(other.options_)
{
    if (other.compiled_)
        compile();
}

regex_t::regex_t(regex_t&& other) noexcept
    : expression_(std::move(other.expression_)),
      compiled_(std::exchange(other.compiled_, nullptr)),
      study_(std::exchange(other.study_, nullptr)),
      options_(other.options_),
      jit_(std::exchange(other.jit_, false))
{
}

regex_t& regex_t::operator=(const regex_t& other)
{
    if (this != &other) {
        reset();
        expression_ = other.expression_;
        options_ = other.options_;
        if (other.compiled_)
            compile();
    }
    return *this;
}

regex_t& regex_t::operator=(regex_t&& other) noexcept
{
    if (this != &other) {
        reset();
        expression_ = std::move(other.expression_);
        compiled_ = std::exchange(other.compiled_, nullptr);
        study_ = std::exchange(other.study_, nullptr);
        options_ = other.options_;
        jit_ = std::exchange(other.jit_, false);
    }
    return *this;
}

regex_t::~regex_t() { reset(); }

void regex_t::reset()
{
    if (study_)
        pcre_free_study(study_);
    if (compiled_)
        pcre_free(compiled_);
    study_ = nullptr;
    compiled_ = nullptr;
    jit_ = false;
}

void regex_t::assign(const runtime::lstr_t& expression)
{
    reset();
    expression_ = expression.to_string();
    if (!expression_.empty())
        compile();
}

void regex_t::compile()
{
    reset();
    monitoring::scope_t scope(&stat::compile::time);
    if (scope.active) {
        atomic_add64(&stat::compile::calls, 1);
        atomic_add64(&stat::compile::size, expression_.size());
    }
    const char* error = nullptr;
    int offset = 0;
    compiled_ = pcre_compile(expression_.c_str(), compile_options(options_), &error, &offset, nullptr);
    if (!compiled_) {
        if (offset >= 0 && static_cast<size_t>(offset) < expression_.size())
            regex_exception::raise("%s at \"%.*s\"", error, static_cast<int>(expression_.size() - offset),
                                   expression_.c_str() + offset);
        regex_exception::raise("%s at end of regular expression (%lu length)", error,
                               static_cast<unsigned long>(expression_.size()));
    }
    error = nullptr;
    study_ = pcre_study(compiled_, PCRE_STUDY_EXTRA_NEEDED | (jit_enabled ? PCRE_STUDY_JIT_COMPILE : 0), &error);
    if (error || !study_) {
        const std::string text = error ? error : "no study data";
        reset();
        regex_exception::raise("study failed because of %s", text.c_str());
    }
    study_->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    study_->match_limit = match_limit;
    study_->match_limit_recursion = recursion_limit;
    int has_jit = 0;
    jit_ = pcre_fullinfo(compiled_, study_, PCRE_INFO_JIT, &has_jit) == 0 && has_jit;
    if (jit_)
        pcre_assign_jit_stack(study_, thread_jit_stack, nullptr);
    if (regexp_debug) {
        size_t size = 0, study_size = 0, jit_size = 0;
        if (pcre_fullinfo(compiled_, nullptr, PCRE_INFO_SIZE, &size) != 0)
            size = 0;
        if (pcre_fullinfo(compiled_, study_, PCRE_INFO_STUDYSIZE, &study_size) != 0)
            study_size = 0;
        if (jit_ && pcre_fullinfo(compiled_, study_, PCRE_INFO_JITSIZE, &jit_size) != 0)
            jit_size = 0;
        errno_guard_t guard;
        if (auto h = logging::is_logged(logging::SS_REGEXP, logging::LL_DEBUG3))
            logging::message(h, "Compiled %lu bytes, %lu extra %p, JIT of size %lu is %s, options %X, expr \"%.*s\"",
                             static_cast<unsigned long>(size), static_cast<unsigned long>(study_size),
                             static_cast<void*>(study_), static_cast<unsigned long>(jit_size), jit_ ? "ON" : "OFF",
                             static_cast<unsigned>(compile_options(options_)), static_cast<int>(expression_.size()),
                             expression_.c_str());
    }
}

int regex_t::exec(const char* subject, int length, int start, int* vector, int size) const
{
    if (!compiled_)
        regex_exception::raise("unitialized expression");
    if (length == -1)
        length = subject ? static_cast<int>(std::strlen(subject)) : 0;
    monitoring::scope_t scope(&stat::match::time);
    if (scope.active) {
        atomic_add64(&stat::match::calls, 1);
        atomic_add64(&stat::match::size, static_cast<uint64_t>(length));
    }
    const int rc = pcre_exec(compiled_, study_, subject, length, start, exec_options(options_), vector, size);
    check_exec(rc, subject, length, start);
    return rc;
}

int regex_t::capture_count() const
{
    if (!compiled_)
        regex_exception::raise("unitialized expression");
    int count = 0;
    const int rc = pcre_fullinfo(compiled_, study_, PCRE_INFO_CAPTURECOUNT, &count);
    if (rc != 0)
        regex_exception::raise("pcre_fullinfo() failed because of error %d", rc);
    return count;
}

bool regex_t::match(const char* subject, int length, int start) const
{
    return exec(subject, length, start, nullptr, 0) >= 0;
}

bool regex_t::match(groups_t& groups, const char* subject, int length, int start) const
{
    std::vector<int> vector(3 * (static_cast<size_t>(capture_count()) + 1));
    const int rc = exec(subject, length, start, vector.data(), static_cast<int>(vector.size()));
    if (rc < 0)
        return false;
    const int pairs = rc == 0 ? static_cast<int>(vector.size() / 3) : rc;
    for (int i = 0; i < pairs; ++i)
        groups.emplace_back(vector[2 * i], vector[2 * i + 1]);
    return true;
}

bool regex_t::match_all(groups_t& out, const char* subject, int length, int start) const
{
    if (length == -1)
        length = subject ? static_cast<int>(std::strlen(subject)) : 0;
    // In UTF-8 mode a search may only start on a character boundary, so an
    // empty match steps over the whole character, not one byte.
    unsigned long pattern_options = 0;
    const bool utf8 = pcre_fullinfo(compiled_, study_, PCRE_INFO_OPTIONS, &pattern_options) == 0 &&
                      (pattern_options & PCRE_UTF8) != 0;
    bool found = false;
    while (start < length) {
        int vector[3];
        if (exec(subject, length, start, vector, 3) < 0)
            break;
        out.emplace_back(vector[0], vector[1]);
        found = true;
        start = vector[1];
        if (vector[1] == vector[0]) {
            ++start;
            while (utf8 && start < length && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
                ++start;
        }
    }
    return found;
}

void regex_t::substring(std::string& out, const char* subject, const groups_t& groups, unsigned index) const
{
    if (index >= groups.size())
        regex_exception::raise("illegal substring index");
    const auto& [begin, end] = groups[index];
    if (begin < 0)
        out.clear();
    else
        out.assign(subject + begin, static_cast<size_t>(end - begin));
}

void regex_t::substrings(std::vector<std::string>& out, const char* subject, const groups_t& groups) const
{
    out.resize(groups.size());
    for (unsigned i = 0; i < groups.size(); ++i)
        substring(out[i], subject, groups, i);
}

std::vector<runtime::lstr_t> regex_t::views(const groups_t& groups, const char* subject) const
{
    std::vector<runtime::lstr_t> out;
    out.reserve(groups.size());
    for (const auto& [begin, end] : groups)
        out.push_back(begin < 0 ? runtime::lstr_t() : runtime::lstr_t(subject + begin, static_cast<size_t>(end - begin)));
    return out;
}

void regex_t::named_substring(std::string& out, const char* subject, const groups_t& groups, const char* name) const
{
    if (!compiled_)
        regex_exception::raise("unitialized expression");
    std::vector<int> vector(3 * (static_cast<size_t>(capture_count()) + 1), -1);
    const size_t pairs = groups.size() < vector.size() / 3 ? groups.size() : vector.size() / 3;
    for (size_t i = 0; i < pairs; ++i) {
        vector[2 * i] = groups[i].first;
        vector[2 * i + 1] = groups[i].second;
    }
    const char* text = nullptr;
    const int rc = pcre_get_named_substring(compiled_, subject, vector.data(), static_cast<int>(pairs), name, &text);
    out.clear();
    if (rc == PCRE_ERROR_NOSUBSTRING)
        return;
    if (rc < 0)
        check_exec(rc, subject, subject ? static_cast<int>(std::strlen(subject)) : 0, 0);
    out.assign(text, static_cast<size_t>(rc));
    pcre_free_substring(text);
}

void expand(std::string& out, const char* subject, const groups_t& groups, const char* templ, int template_length)
{
    if (template_length == -1)
        template_length = templ ? static_cast<int>(std::strlen(templ)) : 0;
    for (int i = 0; i < template_length; ++i) {
        const char c = templ[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == template_length)
            break;
        const char next = templ[i];
        int group = -1;
        if (next >= '0' && next <= '9')
            group = next - '0';
        else if (next >= 'a' && next <= 'z')
            group = next - 'a' + 10;
        if (group < 0) {
            out += next;
            continue;
        }
        if (static_cast<size_t>(group) < groups.size() && groups[group].first >= 0)
            out.append(subject + groups[group].first, static_cast<size_t>(groups[group].second - groups[group].first));
    }
}

bool regex_t::format(std::string& out, const char* subject, int length, const char* templ, int template_length) const
{
    out.clear();
    groups_t groups;
    if (!match(groups, subject, length, 0))
        return false;
    expand(out, subject, groups, templ, template_length);
    return true;
}

std::string regex_t::replace_all(const char* subject, int length, const char* replacement, int replacement_length) const
{
    if (length == -1)
        length = subject ? static_cast<int>(std::strlen(subject)) : 0;
    if (replacement_length == -1)
        replacement_length = replacement ? static_cast<int>(std::strlen(replacement)) : 0;
    groups_t matches;
    if (!match_all(matches, subject, length, 0))
        return subject ? std::string(subject) : std::string();
    std::string out;
    int previous = 0;
    for (const auto& [begin, end] : matches) {
        out.append(subject + previous, static_cast<size_t>(begin - previous));
        out.append(replacement, static_cast<size_t>(replacement_length));
        previous = end;
    }
    out.append(subject + previous, static_cast<size_t>(length - previous));
    return out;
}

void regex_t::split(std::vector<std::string>& out, const char* subject, bool keep_empty, unsigned max_fields) const
{
    const int length = subject ? static_cast<int>(std::strlen(subject)) : 0;
    groups_t matches;
    match_all(matches, subject, length, 0);
    groups_t fields;
    int previous = 0;
    auto add = [&](int begin, int end) {
        if (end > begin || keep_empty)
            fields.emplace_back(begin, end);
    };
    for (const auto& [begin, end] : matches) {
        add(previous, begin);
        previous = end;
    }
    add(previous, length);
    if (max_fields != 0 && max_fields < fields.size()) {
        const int last_end = fields.back().second;
        fields.resize(max_fields);
        fields.back().second = last_end;
    }
    out.clear();
    for (const auto& [begin, end] : fields)
        out.emplace_back(subject + begin, static_cast<size_t>(end - begin));
}

bool parse_qr(const runtime::lstr_t& text, std::string& expression, int& flags, std::string& letters, bool log)
{
    const std::string_view all = text.view();
    if (all.size() < 4 || all.substr(0, 3) != "qr{")
        return false;
    const size_t close = all.find('}', 3);
    if (close == std::string_view::npos) {
        if (log)
            REGEX_DEBUG3("Unterminated expression \"%.*s\"", static_cast<int>(all.size()), all.data());
        return false;
    }
    expression.assign(all.substr(3, close - 3));
    for (char c : all.substr(close + 1)) {
        const char* letter = std::strchr(flag_letters, c);
        if (!c || !letter) {
            if (log)
                REGEX_DEBUG3("Invalid flag '%c' in expression \"%.*s\"", c ? c : '?', static_cast<int>(all.size()),
                             all.data());
            return false;
        }
        flags |= option_table[letter - flag_letters].flag;
        letters += c;
    }
    return true;
}

std::string version()
{
    std::string text = pcre_version();
    const char* target = nullptr;
    if (pcre_config(PCRE_CONFIG_JITTARGET, &target) == 0 && target)
        text += std::string(" (JIT on ") + target + ")";
    return text;
}

}  // namespace runtime::pcre
