#include "network/tls/bio.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/errors/exceptions.hpp"

namespace network::tls::utils {

namespace {

BIO_METHOD* wr_string_BIO = nullptr;
BIO_METHOD* ro_lstr_BIO = nullptr;

void require(bool ok, const char* what)
{
    if (!ok)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", what);
}

#define ZV_BIO_SET(call, method, fn) require(call(method, fn) == 1, #call "( " #method ", utils::" #fn " )")

// A BIO's own value of type T, made by its create and freed by its destroy.
template <class T>
int create_data(BIO* bio)
{
    auto* data = new (std::nothrow) T;
    if (!data)
        return 0;
    BIO_set_data(bio, data);
    BIO_set_init(bio, 1);
    return 1;
}

template <class T>
int destroy_data(BIO* bio)
{
    if (!bio)
        return 0;
    delete static_cast<T*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

}  // namespace

int wr_string_create(BIO* bio) { return create_data<std::string>(bio); }
int wr_string_destroy(BIO* bio) { return destroy_data<std::string>(bio); }

int wr_string_write_ex(BIO* bio, const char* data, size_t length, size_t* written)
{
    auto* text = static_cast<std::string*>(BIO_get_data(bio));
    if (!text)
        return 0;
    try {
        text->append(data, length);
    } catch (...) {
        return 0;
    }
    *written = length;
    return 1;
}

int wr_string_puts(BIO* bio, const char* text)
{
    size_t written = 0;
    return wr_string_write_ex(bio, text, std::strlen(text), &written) ? static_cast<int>(written) : -1;
}

long wr_string_ctrl(BIO* bio, int cmd, long, void*)
{
    switch (cmd) {
    case BIO_CTRL_PENDING:
        if (auto* text = static_cast<std::string*>(BIO_get_data(bio)))
            return static_cast<long>(text->size());
        return 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int ro_lstr_create(BIO* bio) { return create_data<runtime::lstr_t>(bio); }
int ro_lstr_destroy(BIO* bio) { return destroy_data<runtime::lstr_t>(bio); }

int ro_lstr_read_ex(BIO* bio, char* buffer, size_t size, size_t* read)
{
    if (!bio || !buffer || !size) {
        if (read)
            *read = 0;
        return 1;
    }
    auto* in = static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    if (!in || in->empty()) {
        BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return 0;
    }
    BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const size_t n = std::min<size_t>(in->len, size);
    std::memcpy(buffer, in->ptr, n);
    in->ptr += n;
    in->len -= static_cast<uint32_t>(n);
    *read = n;
    return 1;
}

int ro_lstr_gets(BIO* bio, char* buffer, int size)
{
    auto* in = static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    if (!in || in->empty()) {
        BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    int n = 0;
    while (n < size && !in->empty()) {
        const char c = *in->ptr;
        in->pop_front();
        if (c == '\n')
            break;
        buffer[n++] = c;
    }
    return n;
}

long ro_lstr_ctrl(BIO* bio, int cmd, long, void*)
{
    if (cmd != BIO_CTRL_PENDING)
        return 0;
    auto* in = static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    return in ? static_cast<long>(in->len) : 0;
}

void create_bio_methods()
{
    if (wr_string_BIO)
        return;
    // Source/sink kinds: they end a chain and hold the bytes themselves.
    wr_string_BIO = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "write string BIO");
    require(wr_string_BIO != nullptr, "wr_string_BIO");
    ZV_BIO_SET(BIO_meth_set_write_ex, wr_string_BIO, wr_string_write_ex);
    ZV_BIO_SET(BIO_meth_set_puts, wr_string_BIO, wr_string_puts);
    ZV_BIO_SET(BIO_meth_set_ctrl, wr_string_BIO, wr_string_ctrl);
    ZV_BIO_SET(BIO_meth_set_create, wr_string_BIO, wr_string_create);
    ZV_BIO_SET(BIO_meth_set_destroy, wr_string_BIO, wr_string_destroy);

    ro_lstr_BIO = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "read lstr_t BIO");
    require(ro_lstr_BIO != nullptr, "ro_lstr_BIO");
    ZV_BIO_SET(BIO_meth_set_read_ex, ro_lstr_BIO, ro_lstr_read_ex);
    ZV_BIO_SET(BIO_meth_set_gets, ro_lstr_BIO, ro_lstr_gets);
    ZV_BIO_SET(BIO_meth_set_ctrl, ro_lstr_BIO, ro_lstr_ctrl);
    ZV_BIO_SET(BIO_meth_set_create, ro_lstr_BIO, ro_lstr_create);
    ZV_BIO_SET(BIO_meth_set_destroy, ro_lstr_BIO, ro_lstr_destroy);
}

void free_bio_methods()
{
    BIO_meth_free(wr_string_BIO);
    BIO_meth_free(ro_lstr_BIO);
    wr_string_BIO = ro_lstr_BIO = nullptr;
}

BIO* new_string_writer() { return wr_string_BIO ? BIO_new(wr_string_BIO) : nullptr; }
BIO* new_lstr_reader() { return ro_lstr_BIO ? BIO_new(ro_lstr_BIO) : nullptr; }

std::string& written(BIO* bio) { return *static_cast<std::string*>(BIO_get_data(bio)); }
runtime::lstr_t& view(BIO* bio) { return *static_cast<runtime::lstr_t*>(BIO_get_data(bio)); }

}  // namespace network::tls::utils
