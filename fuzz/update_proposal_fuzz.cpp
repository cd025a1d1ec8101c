// Offers hostile file names (directories, "..", NUL, ".lzma" forms, empty
// names) to the components of every layout over a real directory. The
// install items must stay at the component's path: a destination is the
// configured file itself or one plain name inside the configured
// directory, a placed path is never also removed, and only '1' marks
// offered files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/update/component.hpp"

namespace {

namespace fs = std::filesystem;

// The scratch folder of the whole run; a plain buffer, so that the removal at
// exit never reads a destroyed object.
char scratch[] = "/tmp/fuzz_update_proposal.XXXXXX";

const fs::path& root()
{
    static const fs::path made = [] {
        if (!mkdtemp(scratch))
            __builtin_trap();
        const fs::path dir(scratch);
        fs::create_directory(dir / "vdb");
        std::ofstream(dir / "vdb/a.vdb") << "a";
        std::ofstream(dir / "vdb/b.vdb") << "bb";
        std::ofstream(dir / "core.so") << "core";
        std::atexit([] { std::error_code ec; fs::remove_all(scratch, ec); });
        return dir;
    }();
    return made;
}

bool inside(const std::string& destination, const std::string& path, bool directory)
{
    if (!directory)
        return destination == path;
    const std::string prefix = path + "/";
    if (destination.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string name = destination.substr(prefix.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Names separated by '\n'; sizes and digests from the bytes of each name.
    std::vector<qe::update::file_state_t> offered;
    std::string current;
    auto flush = [&] {
        const uint32_t sz = current.empty() ? 0 : static_cast<unsigned char>(current[0]) % 4;
        offered.push_back({current, sz, std::string(32, current.size() % 2 ? 'a' : 'b')});
        current.clear();
    };
    for (size_t i = 0; i < size && offered.size() < 64; ++i) {
        if (data[i] == '\n')
            flush();
        else
            current += static_cast<char>(data[i]);
    }
    flush();

    zv::QEAgentConfig config;
    config.set_virus_base_dir((root() / "vdb").string());
    config.set_antispam_core_path((root() / "core.so").string());
    config.set_core_engine_path((root() / "core.so").string());
    struct kind_t {
        std::shared_ptr<qe::update::component_t> component;
        std::string path;
        bool directory;
    };
    const kind_t kinds[] = {
        {qe::update::component_factory_t::create_vdb(), config.virus_base_dir(), true},
        {qe::update::component_factory_t::create_engine(), config.core_engine_path(), false},
        {qe::update::component_factory_t::create_antispam_core(), config.antispam_core_path(), false},
    };
    for (const auto& kind : kinds) {
        kind.component->reconfigure(config);
        kind.component->start_update();
        std::vector<char> needed(offered.size(), '0');
        zv::InstallRequest request;
        kind.component->propose_update(offered, needed, request);
        for (char c : needed)
            if (c != '0' && c != '1')
                __builtin_trap();
        for (const auto& item : request.to_place()) {
            if (!inside(item.destination(), kind.path, kind.directory))
                __builtin_trap();
            if (item.source().find('/') != std::string::npos)
                __builtin_trap();
            for (const auto& removed : request.to_remove())
                if (fs::path(removed) == fs::path(item.destination()))
                    __builtin_trap();
        }
        for (const auto& removed : request.to_remove())
            if (!inside(removed, kind.path, kind.directory))
                __builtin_trap();
        kind.component->rollback();
    }
    return 0;
}
