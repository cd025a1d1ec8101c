#pragma once
// The key material of the agent's cache, an installation setting: the cache
// container's 64-byte key table (its first 32 bytes the AES-256 key) and
// 16-byte initialisation-vector table. It is kept in one file readable by its
// owner only; its bytes are never logged.

#include <array>
#include <cstdint>
#include <string>

struct cache_key_material_t {
    std::array<uint8_t, 64> key_table;
    std::array<uint8_t, 16> iv_table;
    bool made_anew = false;  // the file was missing and has been created
};

// File layout: key table, IV table, 8 bytes that earlier builds read as the
// key of the deprecated cache files (now a build setting, so that files of
// other installations open); 88 bytes in all.
constexpr size_t cache_key_file_size = 64 + 16 + 8;

// Reads the key file at `path`. When it is absent, it is first created once
// with random bytes (mode 0600, atomically; missing parent folders made, its
// own folder 0700). Raises io_error_exception when
// the file is no regular file owned by the effective user, grants any access
// to group or others, or is not exactly cache_key_file_size bytes long.
cache_key_material_t load_cache_key_material(const std::string& path);
