#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks), with the
// results of the crypto library's base64 filter: canonical text is coded by
// table, anything else decoded through the filter itself.

#include <cstdint>
#include <string>

#include <openssl/bio.h>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::base64 {

namespace stat {
namespace encode {
extern uint64_t calls, size, time;
}
namespace decode {
extern uint64_t calls, size, time;
}
}  // namespace stat

// Appends the base64 text of `data` to `out`.
void encode(const runtime::lstr_t& data, std::string& out);

// Appends to `out` the bytes of every white-space separated token of `text`,
// each decoded on its own; `text` is consumed. Bad input is not reported: a
// token that does not decode adds fewer or no bytes.
void decode(runtime::lstr_t& text, std::string& out);

// Owner of the process-wide "strbuf BIO" method: a sink that appends what is
// written to the std::string held as the BIO's data.
class init_t {
public:
    init_t();
    init_t(const init_t&) = delete;
    init_t& operator=(const init_t&) = delete;
    ~init_t();
};

namespace impl {
extern BIO_METHOD* strbuf_method;
int strbuf_create(bio_st* bio);
int strbuf_destroy(bio_st* bio);
int strbuf_write_ex(bio_st* bio, const char* data, size_t length, size_t* written);
int strbuf_puts(bio_st* bio, const char* text);
long strbuf_ctrl(bio_st* bio, int command, long number, void* pointer);
}  // namespace impl

}  // namespace runtime::base64
