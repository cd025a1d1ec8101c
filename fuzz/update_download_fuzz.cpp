// Drives the update downloader with a random offer, mask, file names and
// piece splits. With every selected name usable and distinct and true
// digests, the files must equal the contents whatever the splits; a short
// body is never complete, extra data is an error, a wrong digest removes
// every selected file, and nothing is ever written outside the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "agent/update/downloader.hpp"
#include "frame/app/error_category.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

namespace fs = std::filesystem;

// The scratch folder of the whole run; a plain buffer, so that the removal at
// exit never reads a destroyed object.
char scratch[] = "/tmp/fuzz_update_download.XXXXXX";

const fs::path& root()
{
    static const fs::path made = [] {
        if (!mkdtemp(scratch))
            __builtin_trap();
        std::atexit([] { std::error_code ec; fs::remove_all(scratch, ec); });
        return fs::path(scratch);
    }();
    return made;
}

const char* const names[] = {"a.vdb", "b.vdb", "sub/c.vdb", "../d.vdb", "..", ".", "", "dir/", "e\0f", "/abs/g.vdb"};

std::string md5(const std::string& bytes)
{
    runtime::hash::md5_t digest;
    digest.update(runtime::lstr_t(bytes.data(), bytes.size()));
    return digest.finalize().hex_digest();
}

bool usable(const std::string& name)
{
    const std::string last = qe::update::last_component(name);
    return !last.empty() && last != "." && last != ".." && last.find('\0') == std::string::npos;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    const fs::path dir = root() / "update";
    fs::remove_all(dir);
    fs::create_directory(dir);

    const unsigned count = next() % 6 + 1;
    const uint8_t flags = next();
    const bool corrupt = flags & 1, short_body = flags & 2, extra = flags & 4;
    std::vector<qe::update::file_state_t> files;
    std::vector<char> mask;
    std::vector<std::string> contents;
    std::string body;
    std::set<std::string> selected_names;
    bool usable_names = true, distinct = true;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t pick = next(), length = next() % 40, how = next();
        std::string name(names[pick % std::size(names)]);
        if (pick % std::size(names) == 8)
            name = std::string("e\0f", 3);
        std::string content;
        for (unsigned k = 0; k < length; ++k)
            content += static_cast<char>(next());
        const char mark = how % 3 == 0 ? '0' : how % 3 == 1 ? '1' : 'x';
        files.push_back({name, static_cast<uint32_t>(content.size()), md5(content)});
        mask.push_back(mark);
        contents.push_back(content);
        if (mark == '1') {
            body += content;
            usable_names = usable_names && usable(name);
            distinct = selected_names.insert(qe::update::last_component(name)).second && distinct;
        }
    }
    size_t first_selected = mask.size();
    for (size_t i = 0; i < mask.size() && first_selected == mask.size(); ++i)
        if (mask[i] == '1')
            first_selected = i;
    if (corrupt && first_selected < mask.size())
        files[first_selected].md5[0] = files[first_selected].md5[0] == '0' ? '1' : '0';

    const std::string dir_text = dir.string();  // the downloader keeps a reference
    std::shared_ptr<qe::update::downloader_t> downloader;
    try {
        downloader = qe::update::downloader_t::create(dir_text, files, mask);
    } catch (const std::exception&) {
        if (usable_names)
            __builtin_trap();  // only unusable names may refuse
        return 0;
    }
    if (!usable_names)
        __builtin_trap();

    std::string sent = body;
    if (short_body && !sent.empty())
        sent.pop_back();
    if (extra)
        sent += "X";
    size_t pos = 0;
    while (pos < sent.size()) {
        const size_t piece = std::min<size_t>(sent.size() - pos, next() % 17);
        downloader->write(sent.data() + pos, piece);
        pos += piece;
        if (at >= size && pos < sent.size()) {
            downloader->write(sent.data() + pos, sent.size() - pos);
            pos = sent.size();
        }
    }
    if (sent.empty())
        downloader->write("", 0);

    // Nothing outside the directory, ever.
    for (const auto& entry : fs::directory_iterator(root()))
        if (entry.path().filename() != "update")
            __builtin_trap();

    const bool exact = !short_body || body.empty();
    const auto error = downloader->error();
    if (corrupt && first_selected < mask.size() && (files[first_selected].size <= sent.size())) {
        if (error != zv::make_error_code(zv::EC_BAD_CHECKSUM))
            __builtin_trap();
        for (size_t i = 0; i < mask.size(); ++i)
            if (mask[i] == '1' && fs::exists(fs::symlink_status(dir / qe::update::last_component(files[i].name))))
                __builtin_trap();
        return 0;
    }
    if (corrupt)
        return 0;
    if (extra && exact && error != zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE))
        __builtin_trap();
    if (short_body && !body.empty() && !extra && downloader->complete())
        __builtin_trap();
    if (exact && !extra) {
        if (error || !downloader->complete())
            __builtin_trap();
        for (size_t i = 0; i < mask.size() && distinct; ++i)
            if (mask[i] == '1' && read_all(dir / qe::update::last_component(files[i].name)) != contents[i])
                __builtin_trap();
    }
    return 0;
}
