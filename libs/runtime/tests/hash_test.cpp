#include "runtime/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "runtime/debug/monitoring.hpp"
#include "raised.hpp"
#include "tool_support.hpp"

using namespace runtime::hash;
using exceptions_namespace::hash_exception;
using testing_support::from_hex;

namespace {

std::unique_ptr<iface_t> make_digest(const std::string& kind)
{
    if (kind == "md5") return std::make_unique<md5_t>();
    if (kind == "sha1") return std::make_unique<sha1_t>();
    if (kind == "sha224") return std::make_unique<sha224_t>();
    if (kind == "sha256") return std::make_unique<sha256_t>();
    if (kind == "sha384") return std::make_unique<sha384_t>();
    return std::make_unique<sha512_t>();
}

std::string hex_of(iface_t& d, const std::string& data)
{
    d.update(data);
    return d.finalize().hex_digest();
}

// The message of a raised runtime exception, "" when nothing was raised.
std::string raised_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const hash_exception::shell& e) {
        return e.what();
    }
    return "";
}

const std::string abq = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

}  // namespace

TEST(Digest, PublishedVectors)
{
    struct row { const char* kind; std::string data; const char* hex; };
    const row rows[] = {
        // RFC 1321 appendix A.5
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 examples
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", abq, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha224", abq, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", abq, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha384", "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const row& r : rows) {
        auto d = make_digest(r.kind);
        EXPECT_EQ(hex_of(*d, r.data), r.hex) << r.kind << " of \"" << r.data << "\"";
        EXPECT_EQ(d->digest_length() * 2, std::string(r.hex).size());
        EXPECT_EQ(testing_support::to_hex(std::string(reinterpret_cast<const char*>(d->raw_digest()), d->digest_length())), r.hex);
    }
}

TEST(Digest, NamesAreShortObjectNames)
{
    EXPECT_STREQ(md5_t().name(), "MD5");
    EXPECT_STREQ(sha1_t().name(), "SHA1");
    EXPECT_STREQ(sha224_t().name(), "SHA224");
    EXPECT_STREQ(sha256_t().name(), "SHA256");
    EXPECT_STREQ(sha384_t().name(), "SHA384");
    EXPECT_STREQ(sha512_t().name(), "SHA512");
}

TEST(Digest, AbstractSlotsReportTheirSignature)
{
    md5_t d;
    const runtime::hash::if_digest_t& base = d;
    const struct {
        std::function<void()> call;
        const char* signature;
    } slots[] = {
        {[&] { base.if_digest_t::hex_digest(); }, "virtual const char* runtime::hash::if_digest_t::hex_digest() const"},
        {[&] { base.if_digest_t::raw_digest(); },
         "virtual const unsigned char* runtime::hash::if_digest_t::raw_digest() const"},
        {[&] { base.if_digest_t::digest_length(); },
         "virtual unsigned int runtime::hash::if_digest_t::digest_length() const"},
        {[&] { base.if_digest_t::name(); }, "virtual const char* runtime::hash::if_digest_t::name() const"},
    };
    for (const auto& slot : slots)
        EXPECT_EQ(raised<exceptions_namespace::BUG_exception::shell>(slot.call), std::string("pure virtual `") + slot.signature + "' called");
}

TEST(Digest, FinalizedStateRules)
{
    md5_t d;
    EXPECT_EQ(raised_text([&] { d.hex_digest(); }), "unable to retieve digest from non-finalized hash");
    EXPECT_EQ(raised_text([&] { d.raw_digest(); }), "unable to retieve digest from non-finalized hash");
    EXPECT_EQ(raised_text([&] { d.digest_length(); }), "unable to retieve digest length from non-finalized hash");

    d.update("junk");
    d.finalize();
    EXPECT_EQ(raised_text([&] { d.update("x"); }), "unable to update of finalized hash");
    EXPECT_EQ(raised_text([&] { d.update_from_file("/nonexistent"); }), "unable to update of finalized hash");
    EXPECT_EQ(raised_text([&] { d.finalize(); }), "unable to finalize of finalized hash");

    d.reset();
    EXPECT_EQ(hex_of(d, "abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, CopiesOfFinalizedAndOpenObjects)
{
    sha256_t finalized;
    const std::string hex = hex_of(finalized, "abc");
    iface_t copy(finalized);
    EXPECT_EQ(copy.hex_digest(), hex);
    EXPECT_STREQ(copy.name(), "SHA256");

    md5_t open;
    open.update("ab");
    iface_t branch(open);
    branch.update("c");
    open.update("x");
    EXPECT_EQ(std::string(branch.finalize().hex_digest()), "900150983cd24fb0d6963f7d28e17f72");
    md5_t abx;
    EXPECT_EQ(std::string(open.finalize().hex_digest()), hex_of(abx, "abx"));

    md5_t target;
    static_cast<iface_t&>(target) = finalized;  // takes over kind and state
    EXPECT_EQ(target.hex_digest(), hex);
    iface_t& self = target;
    target = static_cast<const md5_t&>(self);
    EXPECT_EQ(target.hex_digest(), hex);
}

TEST(Digest, FilesMatchCoreutils)
{
    testing_support::scratch_dir_t dir;
    for (size_t size : {size_t(0), size_t(32768), size_t(32769), size_t(10000000)}) {
        const std::string path = dir.file("f" + std::to_string(size));
        testing_support::write_bytes(path, testing_support::sample_bytes(size, static_cast<uint32_t>(size)));
        struct tool { const char* kind; const char* command; };
        for (const tool& t : {tool{"md5", "md5sum"}, tool{"sha1", "sha1sum"}, tool{"sha256", "sha256sum"}}) {
            std::string expected = testing_support::run_tool(std::string(t.command) + " " + testing_support::quoted(path));
            expected = expected.substr(0, expected.find(' '));
            auto d = make_digest(t.kind);
            EXPECT_EQ(d->update_from_file(path.c_str()).finalize().hex_digest(), expected) << t.kind << " " << size;
        }
    }
}

TEST(Digest, MissingFileKeepsReaderErrorAsReason)
{
    md5_t d;
    try {
        d.update_from_file("/nonexistent/file");
        FAIL();
    } catch (const hash_exception::shell& e) {
        ASSERT_TRUE(e.impl->reason);
        EXPECT_EQ(std::string(e.what()),
                  std::string("unable to compute hash of file \"/nonexistent/file\" because of ") + e.impl->reason->what());
    }
    EXPECT_EQ(hex_of(d, ""), "d41d8cd98f00b204e9800998ecf8427e");  // still open
}

TEST(Digest, StatisticsAddedAtDestruction)
{
    runtime::monitoring::stat::enabled_s_ = true;
    const uint64_t calls = runtime::hash::stat::sha384.calls, size = runtime::hash::stat::sha384.size;
    {
        sha384_t d;
        d.update("abc");
        d.update("defg");
        EXPECT_EQ(runtime::hash::stat::sha384.calls, calls);
    }
    runtime::monitoring::stat::enabled_s_ = false;
    EXPECT_EQ(runtime::hash::stat::sha384.calls, calls + 2);
    EXPECT_EQ(runtime::hash::stat::sha384.size, size + 7);
}

TEST(Hmac, Rfc2202Md5AndRfc4231Sha256)
{
    struct row { bool sha256; std::string key, data; const char* hex; };
    const std::string long_md5_key(80, '\xaa'), long_sha_key(131, '\xaa');
    std::string key25;
    for (int i = 1; i <= 25; ++i)
        key25 += static_cast<char>(i);
    const row rows[] = {
        {false, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {false, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {false, std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {false, key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {false, std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {false, long_md5_key, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {false, long_md5_key, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", "6f630fad67cda0ee1fb1f562db3aa53e"},
        {true, std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {true, "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {true, std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {true, key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {true, long_sha_key, "Test Using Larger Than Block-Size Key - Hash Key First", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {true, long_sha_key, "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const row& r : rows) {
        std::unique_ptr<runtime::if_hmac_t> mac;
        if (r.sha256)
            mac = std::make_unique<runtime::hmac_sha256_t>(r.key.data(), r.key.size());
        else
            mac = std::make_unique<runtime::hmac_md5_t>(r.key.data(), r.key.size());
        EXPECT_EQ(mac->digest_length(), 0u);
        EXPECT_STREQ(mac->compute(r.data.data(), r.data.size()).hex_digest(), r.hex) << r.data;
        EXPECT_STREQ(mac->name(), r.sha256 ? "SHA256" : "MD5");
        // A second compute restarts the MAC under the same key.
        EXPECT_STREQ(mac->compute(r.data.data(), r.data.size()).hex_digest(), r.hex);
        EXPECT_TRUE(matches_hex(*mac, r.hex));
        EXPECT_FALSE(matches_hex(*mac, std::string(r.hex).substr(1)));
    }
}

TEST(Hmac, UpdateInPiecesAndNulTerminatedLengths)
{
    const size_t text = static_cast<size_t>(-1);
    runtime::hmac_md5_t mac("Jefe", text);
    mac.update("what do ya ", text);
    mac.update("want for nothing?", text);
    EXPECT_STREQ(mac.finalize().hex_digest(), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(mac.digest_length(), 16u);
}

TEST(Hmac, Sha256HexHelper)
{
    std::string out;
    runtime::hmac_sha256_hex(out, "what do ya want for nothing?", "Jefe");
    EXPECT_EQ(out, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_THROW(runtime::hmac_sha256_hex(out, "data", ""), hash_exception::shell);
}
