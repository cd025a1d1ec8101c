// Ini documents. The bytes before the first NUL are a document: it must
// scan to slices that print back byte for byte (or fail with the syntax
// error), each option's own text must read back as that option, and each of
// its values printed without source text must read back as that value. The
// bytes after the NUL are handed to the section-text setter: it either
// refuses and leaves the document as it was, or leaves exactly that content
// in the section.

#include "frame/ini/ini_operations.hpp"
#include "frame/ini/ini_scanner.hpp"
#include "frame/ini/lex_tree.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fault(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
    std::abort();
}

bool scans(const std::string& text, cf_ini_slices_t& document)
{
    try {
        document = cf_ini_parse(text.data(), text.size());
        return true;
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "ini-file syntax error: line ", 28) != 0)
            fault("unexpected error", e.what());
        return false;
    }
}

const cf_ini_option_t* as_option(const std::unique_ptr<cf_ini_slice_t>& slice)
{
    return dynamic_cast<const cf_ini_option_t*>(slice.get());
}

void check_options(const cf_ini_slices_t& document)
{
    for (const auto& slice : document) {
        const cf_ini_option_t* option = as_option(slice);
        if (!option)
            continue;
        cf_ini_slices_t alone;
        if (!scans(slice->text, alone) || alone.size() != 1 || !as_option(alone[0]) ||
            as_option(alone[0])->key != option->key || as_option(alone[0])->values != option->values)
            fault("option text reads differently", slice->text);
        for (const std::string& value : option->values) {
            cf_ini_slices_t made;
            made.push_back(std::make_unique<cf_ini_option_t>(option->key, std::vector<std::string>{value}));
            const std::string printed = cf_ini_print(made);
            cf_ini_slices_t back;
            if (!scans(printed, back) || back.size() != 1 || !as_option(back[0]) ||
                as_option(back[0])->values != std::vector<std::string>{value})
                fault("printed value reads differently", printed);
        }
    }
}

void check_section_text(cf_ini_slices_t& document, const std::string& content)
{
    const std::string before = cf_ini_print(document);
    try {
        cf_ini_set_section_text(document, "s", content);
    } catch (const std::runtime_error&) {
        if (cf_ini_print(document) != before)
            fault("refused section text changed the document", content);
        return;
    }
    cf_ini_slices_t scanned;
    if (!scans(content, scanned))
        fault("section text accepted without scanning", content);
    const std::string expected = cf_ini_print(scanned);
    const std::string actual = cf_ini_section_text(document, "s");
    if (actual != expected && actual != expected + "\n")
        fault("section text differs", content);
    cf_ini_to_tree(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(bytes, 0, size));
    const std::string text(bytes, nul ? nul : bytes + size);
    cf_ini_slices_t document;
    if (!scans(text, document))
        return 0;
    if (cf_ini_print(document) != text)
        fault("printed document differs", text);
    check_options(document);
    if (nul)
        check_section_text(document, std::string(nul + 1, bytes + size));
    return 0;
}
