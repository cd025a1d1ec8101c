#include "agent/cache/deprecated.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <boost/filesystem/operations.hpp>

#include <stdexcept>
#include <string>

#include "agent/cache/file.hpp"
#include "frame/app/cache_keys.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/files/file_sys.hpp"

namespace fs = boost::filesystem;

namespace qe::cache {

namespace {
constexpr unsigned digest_size = 32;
}

void decrypt_deprecated_container(const void* data, unsigned size, const bytes_callback_t& callback)
{
    std::string plain(size, '\0');
    runtime::gost::cipher_t cipher;
    const std::string& key = deprecated_key_text();
    cipher.init(key.data(), key.size(), 0, 0);
    cipher.decrypt(data, plain.data(), size);
    if (size < digest_size)
        throw std::runtime_error("Digest mismatch");
    const unsigned body = size - digest_size;
    runtime::hash::md5_t md5;
    md5.update(runtime::lstr_t(plain.data(), body));
    if (CRYPTO_memcmp(plain.data() + body, md5.finalize().hex_digest(), digest_size) != 0)
        throw std::runtime_error("Digest mismatch");
    callback(plain.data(), body);
}

bool deprecated_t::exists(const fs::path& name) const { return fs::is_regular_file(directory_ / name); }

void deprecated_t::read(const fs::path& name, const bytes_callback_t& callback) const
{
    const fs::path path = directory_ / name;
    bool not_regular = false;
    const runtime::file::fd_closer_t fd(runtime::file::open_regular(path.c_str(), O_RDONLY, 0, not_regular));
    if (fd.get() == -1)
        throw_filesystem_error("open", path,
                               not_regular ? zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE) : errno_code());
    const std::string buffer = read_open_file(fd.get());
    decrypt_deprecated_container(buffer.data(), unsigned(buffer.size()), callback);
}

void deprecated_t::remove(const fs::path& name) const
{
    if (!exists(name))
        return;
    cf_log(cf_log_t::Debug, [&] { return "Unlinking deprecated cache file: " + quoted(name); });
    fs::remove(directory_ / name);
}

}  // namespace qe::cache
