#include "proto/text/attach_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_path.hpp"

namespace network::proto {

attach_file_writer::attach_file_writer(const runtime::lstr_t& path, bool remove_on_close, bool append)
    : state_(std::make_unique<state_t>())
{
    state_->path = path.to_string();
    state_->remove_on_close = remove_on_close;
    state_->append = append;
    open();
}

attach_file_writer::~attach_file_writer()
{
    close();
    if (state_->remove_on_close)
        runtime::file::path_t(runtime::lstr_t(state_->path)).remove();
}

void attach_file_writer::open()
{
    close();
    runtime::file::create_path(state_->path, 0755);
    // The body comes from the server: never follow a link planted at the path,
    // and keep the file private to the agent.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (state_->append ? O_APPEND : O_TRUNC);
    const int fd = ::open(state_->path.c_str(), flags, 0600);
    if (fd >= 0)
        state_->file = ::fdopen(fd, state_->append ? "a+b" : "w+b");
    if (!state_->file) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        ::exceptions_namespace::creat_io_error_exception::raise("unable to create file \"%s\" because of %s",
                                                              state_->path.c_str(), runtime::errno_text(saved).c_str());
    }
}

void attach_file_writer::write(const char* data, size_t length)
{
    if (!state_->file)
        ::exceptions_namespace::io_error_exception::raise("write into closed file \"%s\"", state_->path.c_str());
    if (length == 0)
        return;
    auto store = [this](const void* piece, size_t size) {
        if (std::fwrite(piece, 1, size, state_->file) != size)
            ::exceptions_namespace::write_io_error_exception::raise("unable to write data piece to file \"%s\"",
                                                                  state_->path.c_str());
    };
    if (!state_->cipher) {
        store(data, length);
        return;
    }
    std::vector<char> scratch(std::min<size_t>(length, 4096));
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(length - done, scratch.size());
        state_->cipher->encrypt(data + done, scratch.data(), static_cast<int>(piece));
        store(scratch.data(), piece);
        done += piece;
    }
}

int attach_file_writer::close()
{
    if (!state_->file)
        return 0;
    FILE* file = state_->file;
    state_->file = nullptr;
    return std::fclose(file);
}

FILE* attach_file_writer::file() const { return state_->file; }

void attach_file_writer::set_remove_on_close(bool remove) { state_->remove_on_close = remove; }

void attach_file_writer::set_cipher(const runtime::lstr_t& secret, uint32_t a, uint32_t b)
{
    state_->cipher = std::make_unique<runtime::security::aes::cipher_t>(secret, a, b);
}

}  // namespace network::proto
