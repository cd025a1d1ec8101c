#include "frame/ini/ini_file.hpp"

#include "frame/app/file_utils.hpp"
#include "frame/ini/ini_operations.hpp"
#include "frame/ini/ini_scanner.hpp"
#include "runtime/files/atomic_file.hpp"

#include <sys/stat.h>

cf_ini_slices_t cf_ini_read_file(const std::string& path)
{
    const std::string text = read_file(path);
    return cf_ini_parse(text.data(), text.size());
}

void cf_ini_write_file(const std::string& path, const cf_ini_slices_t& document)
{
    struct stat st;
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    runtime::file::write_atomic(path, cf_ini_print(document), mode);
}

void cf_ini_apply_file(const std::string& path, const cf_lex_map_t& changes)
{
    cf_ini_slices_t document = cf_ini_read_file(path);
    cf_ini_apply(document, changes);
    cf_ini_write_file(path, document);
}
