#include "runtime/crypto/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/threads/atomic.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::base64_exception;

namespace runtime::base64 {

namespace stat {
namespace encode {
uint64_t calls, size, time;
}
namespace decode {
uint64_t calls, size, time;
}
}  // namespace stat

namespace {

using ssl::bio_ptr;

}  // namespace

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value.
struct pair_table_t {
    char text[4096 * 2];
    constexpr pair_table_t() : text()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            text[2 * v] = alphabet[v >> 6];
            text[2 * v + 1] = alphabet[v & 63];
        }
    }
};
constexpr pair_table_t pairs;

// Digit values 0-63; the padding character, the token separators (the
// runtime's white space) and every other byte are marked above 63.
constexpr uint8_t pad = 64, separator = 65, stray = 255;
struct digit_table_t {
    uint8_t value[256];
    constexpr digit_table_t() : value()
    {
        for (auto& v : value)
            v = stray;
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<unsigned char>('=')] = pad;
        for (char c : {' ', '\t', '\r', '\n', '\f', '\v'})
            value[static_cast<unsigned char>(c)] = separator;
    }
};
constexpr digit_table_t digits;

// The crypto library's filter on one token, as the general case.
void decode_filtered(const char* token, size_t length, std::string& out)
{
    bio_ptr chain(BIO_new(BIO_f_base64()));
    if (!chain)
        base64_exception::raise("unable to create base64 BIO");
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* input = BIO_new_mem_buf(token, static_cast<int>(length));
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

// Decodes the token at `p` when it is canonical: whole groups of four digits,
// "=" only as the padding of the last group, no bits left over after the
// last byte. Then `p` ends up after the token and true is returned; otherwise
// the caller undoes what was appended and asks the filter, so the results
// are the filter's in every case.
bool decode_canonical(const unsigned char*& p, const unsigned char* end, std::string& out)
{
    constexpr size_t chunk_groups = 8192;
    for (;;) {
        const size_t groups = std::min<size_t>(static_cast<size_t>(end - p) / 4, chunk_groups);
        const size_t at = out.size();
        out.resize(at + groups * 3);
        char* o = out.data() + at;
        size_t done = 0;
        for (; done < groups; ++done, p += 4, o += 3) {
            const uint32_t a = digits.value[p[0]], b = digits.value[p[1]], c = digits.value[p[2]],
                           d = digits.value[p[3]];
            if ((a | b | c | d) > 63)
                break;
            const uint32_t v = a << 18 | b << 12 | c << 6 | d;
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8);
            o[2] = static_cast<char>(v);
        }
        out.resize(at + done * 3);
        if (done < groups || groups < chunk_groups)
            break;
    }
    if (p == end || digits.value[*p] == separator)
        return true;
    if (end - p < 4)
        return false;
    const uint32_t a = digits.value[p[0]], b = digits.value[p[1]], c = digits.value[p[2]], d = digits.value[p[3]];
    if (a > 63 || b > 63 || d != pad)
        return false;
    if (c == pad && (b & 15) == 0) {
        out.push_back(static_cast<char>(a << 2 | b >> 4));
    } else if (c < 64 && (c & 3) == 0) {
        out.push_back(static_cast<char>(a << 2 | b >> 4));
        out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    } else {
        return false;
    }
    p += 4;
    return p == end || digits.value[*p] == separator;
}

}  // namespace

void encode(const runtime::lstr_t& data, std::string& out)
{
    if (data.empty())
        return;
    monitoring::scope_t scope(&stat::encode::time);
    if (scope.active) {
        atomic_inc64(&stat::encode::calls);
        atomic_add64(&stat::encode::size, data.size());
    }
    // The same text as the crypto library's filter without line breaks.
    const size_t n = data.size();
    const size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    char* o = out.data() + at;
    const auto* in = reinterpret_cast<const unsigned char*>(data.ptr);
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, pairs.text + 2 * (v >> 12), 2);
        std::memcpy(o + 2, pairs.text + 2 * (v & 0xFFF), 2);
    }
    if (i < n) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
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
    const auto* p = reinterpret_cast<const unsigned char*>(text.ptr);
    const auto* end = p + text.len;
    out.reserve(out.size() + text.len / 4 * 3 + 3);
    text = runtime::lstr_t(text.ptr + text.len, 0);
    for (;;) {
        while (p < end && digits.value[*p] == separator)
            ++p;
        if (p == end)
            break;
        const unsigned char* token = p;
        const size_t mark = out.size();
        if (decode_canonical(p, end, out) && static_cast<size_t>(p - token) <= INT_MAX)
            continue;
        out.resize(mark);
        p = token;
        while (p < end && digits.value[*p] != separator)
            ++p;
        if (static_cast<size_t>(p - token) <= INT_MAX)
            decode_filtered(reinterpret_cast<const char*>(token), static_cast<size_t>(p - token), out);
    }
}

}  // namespace runtime::base64
