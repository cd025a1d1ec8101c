// Scanning and parsing a 10,000-rule text (about 1 MB) against PCRE JIT
// running the alternation of the same token forms over the same text, timed
// in the same iterations; the counter "ratio" is the scanner's time over
// PCRE's (the aim: at most 2).
#include <benchmark/benchmark.h>

#include "frame/rules/rule_parser.hpp"
#include "frame/rules/rule_scanner.hpp"

#include <pcre.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Six kinds of rule lines, numbered so that no two lines are equal.
std::string rule_text()
{
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i), byte = std::to_string(i % 256);
        switch (i % 6) {
        case 0:
            text += "url_host in (\"host" + n + ".example.com\", \"mail.example.org\"), src_ip in (10." + byte +
                ".2.0/24, 192.168.7.9) : REJECT \"blocked " + n + "\"";
            break;
        case 1:
            text += "url_category not in (InfectionSource, AdultContent, Gambling), user in \"group" + n +
                "\" : BLOCK as _match, PASS";
            break;
        case 2:
            text += "smtp_rcpt_to all match ('a" + n + "@example.com', 'b@example.com'), total_spam_score gt 0.75 : "
                    "TEMPFAIL \"t" + n + "\"";
            break;
        case 3:
            text += "(proc, dst_address) match ({\"/usr/bin/p" + n + "\", \"10.0.0." + byte +
                "\"}), direction request : ADD_HEADER(\"X-Rule\", \"r" + n + "\")";
            break;
        case 4:
            text += "src_ip in dnsxl(\"zen" + n + ".example\" : 127.0.0.2, \"bl.example\" : mask 255.255.255.0) : "
                    "DISCARD; set UnwrapSSL = false";
            break;
        default:
            text += "threat_category in (KnownVirus, Riskware), protocol in (http, smtp), src_ip in (fe80::" + byte +
                "/128, ::1) : CHANGE_HEADER(\"Subject\", \"[" + n + "] \" + _value)";
            break;
        }
        text += '\n';
    }
    return text;
}

// The token forms as one alternation: blanks, quoted strings, addresses
// (before numbers and ":"), keywords in any case with optional underscores
// (before identifiers), identifiers, numbers, punctuation. Without the
// keywords PCRE only splits the words, which the identifier form covers.
const std::string leading_forms =
    "[ \\t\\r\\n]+"
    "|\"(?:[^\"\\r\\n]|\"\")*\"|'(?:[^'\\r\\n]|'')*'"
    "|(?:(?:[0-9A-Fa-f]+:){6,7}[0-9]+(?:\\.[0-9]+){3}"
    "|(?:[0-9A-Fa-f]+:){7}[0-9A-Fa-f]+"
    "|(?:[0-9A-Fa-f]+(?::[0-9A-Fa-f]+){0,6})?::"
    "(?:(?:[0-9A-Fa-f]+:){0,6}[0-9]+(?:\\.[0-9]+){3}|[0-9A-Fa-f]+(?::[0-9A-Fa-f]+){0,7})?"
    "|[0-9]+(?:\\.[0-9]+){3})"
    "(?:/[0-9]+)?";
const std::string keyword_forms =
    "|(?i:protocol|sni_?host|sni_?category|url_?host|url_?category|threat_?category|user|src_?ip"
    "|total_?spam_?score|proc|direction|divert|content_?type|smtp_?mail_?from|smtp_?rcpt_?to|header|body"
    "|url|https?|smtp|pop3|imap|ftp|body_?part_?header|attachment_?name|dst_?address|not|match|all|in|gt|lt"
    "|dnsxl|mask|file|request|response|input|output|forward|reject|discard|temp_?fail|repack|pass|block|as"
    "|_?match|black_?list|set|unwrap_?ssl|true|false|http_?templates_?dir|mail_?templates_?dir|add_?header"
    "|change_?header|_?value|ask|infection_?source|not_?recommended|adult_?content|violence|weapons|gambling"
    "|drugs|obscene_?language|chats|terrorism|free_?email|social_?networks|copyright_?notice|owners_?notice"
    "|online_?games|anonymizers|cryptocurrency_?mining_?pools|jobs|known_?virus|virus_?modification"
    "|unknown_?virus|adware|dialer|joke|riskware|hacktool)(?![A-Za-z0-9_.@])";
const std::string trailing_forms =
    "|[A-Za-z_][A-Za-z0-9_.@]*"
    "|0(?:\\.[0-9]{0,2})?|1(?:\\.0{0,2})?"
    "|[,:;=(){}+]";

// The pattern studied for JIT and run through pcre_jit_exec, PCRE's fast
// path that skips the interpreter's argument checks.
struct pcre_scanner_t {
    pcre* re = nullptr;
    pcre_extra* extra = nullptr;
    pcre_jit_stack* stack = nullptr;

    explicit pcre_scanner_t(bool keywords)
    {
        const std::string pattern = leading_forms + (keywords ? keyword_forms : "") + trailing_forms;
        const char* error = nullptr;
        int offset = 0;
        re = pcre_compile(pattern.c_str(), PCRE_ANCHORED, &error, &offset, nullptr);
        if (!re) {
            std::fprintf(stderr, "pattern: %s at %d\n", error, offset);
            std::abort();
        }
        extra = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &error);
        int jit = 0;
        if (!extra || pcre_fullinfo(re, extra, PCRE_INFO_JIT, &jit) != 0 || !jit) {
            std::fprintf(stderr, "no JIT\n");
            std::abort();
        }
        stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    }
    ~pcre_scanner_t()
    {
        pcre_jit_stack_free(stack);
        pcre_free_study(extra);
        pcre_free(re);
    }

    // Number of tokens; -1 where no token matches. `starts` receives the
    // token offsets when given.
    long scan(const std::string& text, std::vector<size_t>* starts = nullptr) const
    {
        long tokens = 0;
        int at = 0;
        const int size = static_cast<int>(text.size());
        int ovector[3];
        while (at < size) {
            if (pcre_jit_exec(re, extra, text.data(), size, at, PCRE_NO_UTF8_CHECK, ovector, 3, stack) < 0 ||
                ovector[1] == at)
                return -1;
            if (starts)
                starts->push_back(static_cast<size_t>(at));
            at = ovector[1];
            ++tokens;
        }
        return tokens;
    }
};

long scan_tokens(const std::string& text)
{
    long tokens = 0;
    cf_rule_scan(text.data(), text.data() + text.size(), [&](cf_rule_token_t, const char*, const char*) { ++tokens; });
    return tokens - 1;  // the end token
}

// The text around the first token where the two scanners split differently.
std::string first_difference(const std::string& text, const pcre_scanner_t& pcre)
{
    std::vector<size_t> ours, theirs;
    cf_rule_scan(text.data(), text.data() + text.size(), [&](cf_rule_token_t, const char* b, const char*) {
        if (b)
            ours.push_back(static_cast<size_t>(b - text.data()));
    });
    pcre.scan(text, &theirs);
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        if (ours[i] != theirs[i]) {
            const size_t at = std::min(ours[i], theirs[i]);
            return "at " + std::to_string(at) + ": " + text.substr(at, 40);
        }
    }
    return "at the end";
}

void BM_rule_scan_vs_pcre(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const std::string text = rule_text();
    const pcre_scanner_t pcre(state.range(0) == 0);
    const long ours = scan_tokens(text), theirs = pcre.scan(text);
    if (ours != theirs) {
        const std::string error = "token counts differ: " + std::to_string(ours) + " / " + std::to_string(theirs) +
            ", " + first_difference(text, pcre);
        state.SkipWithError(error.c_str());
        return;
    }
    double scan_seconds = 0, pcre_seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(pcre.scan(text));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(scan_tokens(text));
        const auto t2 = clock::now();
        pcre_seconds += std::chrono::duration<double>(t1 - t0).count();
        const double s = std::chrono::duration<double>(t2 - t1).count();
        scan_seconds += s;
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(ours);
    state.counters["ratio"] = pcre_seconds > 0 ? scan_seconds / pcre_seconds : 0;
    state.SetLabel(state.range(0) == 0 ? "PCRE with keywords" : "PCRE without keywords");
}

void BM_rule_parse(benchmark::State& state)
{
    const std::string text = rule_text();
    for (auto _ : state) {
        zv::RuleSet set;
        cf_rule_parse(text, set);
        if (set.rule_size() < 10000)
            state.SkipWithError("rules missing");
        benchmark::DoNotOptimize(set);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_rule_scan_vs_pcre)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rule_parse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

