#include "runtime/crypto/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "runtime/threads/atomic.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::base64_exception;
using exceptions_namespace::BUG_exception;

namespace runtime::base64 {

namespace stat {
namespace encode {
uint64_t calls, size, time;
}
namespace decode {
uint64_t calls, size, time;
}
}  // namespace stat

namespace impl {

BIO_METHOD* strbuf_method = nullptr;

int strbuf_create(bio_st* bio)
{
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int strbuf_destroy(bio_st* bio)
{
    if (!bio)
        return 0;
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int strbuf_write_ex(bio_st* bio, const char* data, size_t length, size_t* written)
{
    auto* out = static_cast<std::string*>(BIO_get_data(bio));
    if (!out)
        return 0;
    out->append(data, length);
    *written = length;
    return 1;
}

int strbuf_puts(bio_st* bio, const char* text)
{
    size_t written = 0;
    const size_t length = std::strlen(text);
    if (strbuf_write_ex(bio, text, length, &written) != 1 || written > INT_MAX)
        return -1;
    return static_cast<int>(written);
}

long strbuf_ctrl(bio_st*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

}  // namespace impl

namespace {

void require(bool ok, const char* step)
{
    if (!ok)
        BUG_exception::raise("assertion failed: %s", step);
}

// Built on first use (thread-safe) and freed at exit.
const init_t& methods()
{
    static const init_t once;
    return once;
}

using ssl::bio_ptr;

}  // namespace

init_t::init_t()
{
    using namespace impl;
    BIO_METHOD* strbuf = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "strbuf BIO");
    require(strbuf, "strbuf");
    require(BIO_meth_set_write_ex(strbuf, strbuf_write_ex), "BIO_meth_set_write_ex( strbuf, impl::strbuf_write_ex )");
    require(BIO_meth_set_puts(strbuf, strbuf_puts), "BIO_meth_set_puts ( strbuf, impl::strbuf_puts )");
    require(BIO_meth_set_ctrl(strbuf, strbuf_ctrl), "BIO_meth_set_ctrl ( strbuf, impl::strbuf_ctrl )");
    require(BIO_meth_set_create(strbuf, strbuf_create), "BIO_meth_set_create ( strbuf, impl::strbuf_create )");
    require(BIO_meth_set_destroy(strbuf, strbuf_destroy), "BIO_meth_set_destroy ( strbuf, impl::strbuf_destroy )");
    strbuf_method = strbuf;
}

init_t::~init_t()
{
    BIO_meth_free(impl::strbuf_method);
    impl::strbuf_method = nullptr;
}

void encode(const runtime::lstr_t& data, std::string& out)
{
    if (data.empty())
        return;
    methods();
    monitoring::scope_t scope(&stat::encode::time);
    if (scope.active) {
        atomic_inc64(&stat::encode::calls);
        atomic_add64(&stat::encode::size, data.size());
    }
    bio_ptr filter(BIO_new(BIO_f_base64()));
    if (!filter)
        base64_exception::raise("unable to create base64 BIO");
    BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* sink = BIO_new(impl::strbuf_method);
    if (!sink)
        base64_exception::raise("unable to create strbuf BIO");
    BIO_set_data(sink, &out);
    BIO_push(filter.get(), sink);
    size_t written = 0;
    if (BIO_write_ex(filter.get(), data.ptr, data.size(), &written) != 1 || written != data.size())
        base64_exception::raise("unable to write to strbuf BIO");
    if (BIO_flush(filter.get()) != 1)
        base64_exception::raise("unable to write to strbuf BIO");
}

void decode(runtime::lstr_t& text, std::string& out)
{
    if (text.empty())
        return;
    monitoring::scope_t scope(&stat::decode::time);
    if (scope.active) {
        atomic_inc64(&stat::decode::calls);
        atomic_add64(&stat::decode::size, text.size());
    }
    runtime::lstr_t rest = text;
    text = runtime::lstr_t(text.ptr + text.len, 0);
    while (!rest.empty()) {
        const runtime::lstr_t token = rest.next_token(consts::lstr_WS);
        if (token.empty() || token.len > INT_MAX)
            continue;
        bio_ptr chain(BIO_new(BIO_f_base64()));
        if (!chain)
            base64_exception::raise("unable to create base64 BIO");
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
        BIO* input = BIO_new_mem_buf(token.ptr, static_cast<int>(token.len));
        if (!input)
            base64_exception::raise("unable to create input BIO");
        BIO_push(chain.get(), input);
        for (int pending; (pending = BIO_pending(chain.get())) > 0;) {
            const size_t start = out.size();
            out.resize(start + static_cast<size_t>(pending));
            const int n = BIO_read(chain.get(), out.data() + start, pending);
            out.resize(start + (n > 0 ? static_cast<size_t>(n) : 0));
            if (n <= 0)
                break;
        }
    }
}

}  // namespace runtime::base64
