#pragma once
// Stores the body of a received command in a file: made with the directories
// leading to it, each piece appended as it arrives, closed when released.
// The file is created 0600 and never through a symbolic link.

#include <cstdio>
#include <memory>
#include <string>

#include "proto/text/body_writer.hpp"
#include "runtime/crypto/aes.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto {

class attach_file_writer : public body_writer_iface {
public:
    // Opens the file (truncated, or for appending); raises
    // creat_io_error_exception when it cannot be created.
    attach_file_writer(const runtime::lstr_t& path, bool remove_on_close, bool append);
    ~attach_file_writer() override;
    attach_file_writer(const attach_file_writer&) = delete;
    attach_file_writer& operator=(const attach_file_writer&) = delete;

    void write(const char* data, size_t length) override;
    // Result of fclose, 0 when no file was open.
    int close();
    FILE* file() const;
    void set_remove_on_close(bool remove);
    // Data written from now on passes through this cipher.
    void set_cipher(const runtime::lstr_t& secret, uint32_t a, uint32_t b);

private:
    struct state_t {
        std::string path;
        FILE* file = nullptr;
        std::unique_ptr<runtime::security::aes::cipher_t> cipher;
        bool remove_on_close = false;
        bool append = false;
    };
    void open();
    std::unique_ptr<state_t> state_;
};

}  // namespace network::proto
