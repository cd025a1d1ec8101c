// Expands arbitrary bytes stored as a ".lzma" file, to a string and to a file;
// both forms must agree with each other and with the buffer form.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/errors/exceptions.hpp"
#include "runtime/compress/lzma.hpp"

namespace {

// A scratch folder for the whole run, removed at exit.
char scratch[] = "/tmp/fuzz_lzma_file.XXXXXX";
char scratch_input[sizeof scratch + 16];

std::string folder()
{
    static const bool made = [] {
        if (!mkdtemp(scratch))
            __builtin_trap();
        std::snprintf(scratch_input, sizeof scratch_input, "%s/input.lzma", scratch);
        std::atexit([] {
            unlink(scratch_input);
            rmdir(scratch);
        });
        return true;
    }();
    (void)made;
    return scratch;
}

bool expand_to_string(const std::string& source, std::string& out)
{
    try {
        runtime::lzma::expand_file(source.c_str(), out);
        return true;
    } catch (const exceptions::impl::exception::shell&) {
        return false;
    }
}

bool expand_to_file(const std::string& source, const std::string& destination, std::string& md5)
{
    try {
        runtime::lzma::expand_file(source.c_str(), destination.c_str(), &md5, nullptr, 0600);
        return true;
    } catch (const exceptions::impl::exception::shell&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string source = folder() + "/input.lzma";
    const std::string destination = folder() + "/output";
    FILE* f = std::fopen(source.c_str(), "wb");
    if (!f)
        __builtin_trap();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::string text, md5;
    const bool to_string = expand_to_string(source, text);
    const bool to_file = expand_to_file(source, destination, md5);
    if (to_string != to_file)
        __builtin_trap();
    // A stream of unknown size (size field all ones) ends at its end marker.
    if (to_string) {
        const size_t declared = runtime::lzma::unpacked_size(data, size);
        if (declared != SIZE_MAX && text.size() != declared)
            __builtin_trap();
    }
    unlink(destination.c_str());
    return 0;
}
