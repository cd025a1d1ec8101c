#pragma once
// The cache files of older installations in the cache directory ("agent-state",
// "newbie-id", "authcache", ...): each one GOST 28147-89 ciphertext (the
// installation's deprecated key, zero IV) of its content followed by the
// content's lower-case hexadecimal MD5. They are only read, converted once by
// the owner of the matching State field, and removed.

#include <boost/filesystem/path.hpp>

#include "agent/cache/aes_gcm.hpp"

namespace qe::cache {

class deprecated_t {
public:
    void set_cache_directory(const boost::filesystem::path& dir) { directory_ = dir; }
    const boost::filesystem::path& directory() const { return directory_; }

    // True when directory/name is a regular file.
    bool exists(const boost::filesystem::path& name) const;
    // Reads, decrypts and checks the file and calls the callback once with its
    // content; throws on every failure ("open", "fstat", "Digest mismatch").
    // The file is opened once and read through that descriptor, never through
    // a link, only when it is a regular file of storage, and the open never
    // waits on what is there (EC_NOT_A_REGULAR_FILE otherwise).
    void read(const boost::filesystem::path& name, const bytes_callback_t& callback) const;
    // Removes the file when it exists, with a Debug line naming it.
    void remove(const boost::filesystem::path& name) const;

private:
    boost::filesystem::path directory_;
};

// Decrypts one deprecated file held in memory, checks its digest and calls
// the callback with the content; throws std::runtime_error "Digest mismatch".
void decrypt_deprecated_container(const void* data, unsigned size, const bytes_callback_t& callback);

}  // namespace qe::cache
