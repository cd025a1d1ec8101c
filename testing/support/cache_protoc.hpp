#pragma once
// protoc over the cache schema (qe/proto/cache.proto) as an independent
// encoder and decoder of its records, so that golden bytes and file checks
// never rest on the serializer under test. Users compile with ZV_PROTOC,
// ZV_SOURCE_ROOT and ZV_PROTOBUF_INCLUDE.

#include <stdexcept>
#include <string>

#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace cache_test {

inline std::string protoc_command(const std::string& mode, const std::string& type)
{
    return std::string(ZV_PROTOC) + " --" + mode + "=qe.cache." + type + " -I " + ZV_SOURCE_ROOT + " -I " +
           ZV_SOURCE_ROOT + "/schemas -I " + ZV_PROTOBUF_INCLUDE + " qe/proto/cache.proto";
}

// The wire bytes of a text-format record; throws when protoc refuses it.
inline std::string protoc_encode(const std::string& type, const std::string& text)
{
    const temp_dir_t scratch;
    put_file(scratch / "in.txt", text);
    int status = 0;
    const std::string out = shell_output("cd " + std::string(ZV_SOURCE_ROOT) + " && " +
                                             protoc_command("encode", type) + " < " + (scratch / "in.txt"),
                                         &status);
    if (status != 0)
        throw std::runtime_error("protoc refused: " + text);
    return out;
}

// The text form protoc prints for the bytes; throws when protoc cannot parse them.
inline std::string protoc_decode(const std::string& type, const std::string& bytes)
{
    const temp_dir_t scratch;
    put_file(scratch / "in.bin", bytes);
    int status = 0;
    const std::string out = shell_output("cd " + std::string(ZV_SOURCE_ROOT) + " && " +
                                             protoc_command("decode", type) + " < " + (scratch / "in.bin") +
                                             " 2>&1",
                                         &status);
    if (status != 0)
        throw std::runtime_error("protoc cannot decode: " + out);
    return out;
}

}  // namespace cache_test
