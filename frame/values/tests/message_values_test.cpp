#include "frame/values/message_values.hpp"

#include "value_test_support.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/lexical_cast.hpp>

#include <random>

namespace {

template <class T>
void expect_socket(const std::string& text, const char* address, uint32_t port)
{
    const T socket = parsed<T>({text});
    EXPECT_EQ(socket.address(), address) << text;
    EXPECT_EQ(socket.port(), port) << text;
}

TEST(SocketValues, Parse)
{
    for (const char* text : {"10.0.0.1:2193"}) {
        expect_socket<zv::IPSocket>(text, "10.0.0.1", 2193);
        expect_socket<zv::IPSocketAnyPort>(text, "10.0.0.1", 2193);
        EXPECT_EQ(parsed<zv::OptionalIPSocket>({text}).socket().port(), 2193u);
        EXPECT_EQ(parsed<zv::AnySocket>({text}).ip().address(), "10.0.0.1");
    }
    expect_socket<zv::IPSocket>("[::1]:80", "::1", 80);
    expect_socket<zv::IPSocket>("[0:0:0:0:0:0:0:1]:80", "::1", 80);
    expect_socket<zv::IPSocket>("[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1);
    EXPECT_EQ(parsed<zv::AnySocket>({"[0:0:0:0:0:0:0:1]:80"}).ip().address(), "0:0:0:0:0:0:0:1");
    expect_socket<zv::IPSocketAnyPort>("10.0.0.1:0", "10.0.0.1", 0);
    EXPECT_EQ(parsed<zv::AnySocket>({"10.0.0.1:0"}).ip().port(), 0u);
    expect_socket<zv::IPSocket>("", "", 0);
    expect_socket<zv::IPSocketAnyPort>("", "", 0);
    EXPECT_TRUE(parsed<zv::IPSocket>({""}).has_address());
    EXPECT_FALSE(parsed<zv::OptionalIPSocket>({""}).has_socket());
    EXPECT_FALSE(parsed<zv::OptionalIPSocket>({}).has_socket());
    EXPECT_FALSE(parsed<zv::OptionalIPSocket>({"", "10.0.0.1:1"}).has_socket());
    EXPECT_EQ(parsed<zv::OptionalIPSocket>({"x", "10.0.0.1:1"}).socket().address(), "10.0.0.1");
    EXPECT_EQ(parsed<zv::AnySocket>({"/var/run/x.sock"}).local(), "/var/run/x.sock");
}

TEST(SocketValues, RefusedByEveryKind)
{
    for (const char* text : {"localhost:80", "10.0.0.1", "::1:80", " 10.0.0.1:80", "10.0.0.1:80 ", "[::1]80",
                             "[fe80::1%eth0]:80", "10.0.0.1:-1", "10.0.0.1:+1"}) {
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPSocket>({text}); })) << text;
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPSocketAnyPort>({text}); })) << text;
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::OptionalIPSocket>({text}); })) << text;
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({text}); })) << text;
    }
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPSocket>({}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({""}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({"/"}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPSocket>({"10.0.0.1:0"}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::OptionalIPSocket>({"10.0.0.1:0"}); }));
}

TEST(SocketValues, AddressAndPortErrorsPassThroughIPSocket)
{
    try {
        parsed<zv::IPSocket>({"10.0.0.256:80"});
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
    EXPECT_THROW(parsed<zv::IPSocket>({"10.0.0.1:65536"}), boost::bad_lexical_cast);
    EXPECT_THROW(parsed<zv::IPSocketAnyPort>({"[::1]:99999"}), boost::bad_lexical_cast);
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({"10.0.0.256:80"}); }));
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::AnySocket>({"10.0.0.1:65536"}); }));
}

TEST(SocketValues, Print)
{
    zv::IPSocket socket;
    socket.set_address("::1");
    socket.set_port(80);
    EXPECT_EQ(cf_lex_print(socket), cf_lex_list_t{"[::1]:80"});
    socket.set_address("10.0.0.1");
    socket.set_port(2193);
    EXPECT_EQ(cf_lex_print(socket), cf_lex_list_t{"10.0.0.1:2193"});
    socket.set_address("");
    socket.set_port(0);
    EXPECT_EQ(cf_lex_print(socket), cf_lex_list_t{""});
    socket.set_address("nonsense");
    EXPECT_THROW(cf_lex_print(socket), boost::system::system_error);

    zv::OptionalIPSocket optional;
    EXPECT_EQ(cf_lex_print(optional), cf_lex_list_t{""});
    optional.mutable_socket()->set_address("10.0.0.1");
    optional.mutable_socket()->set_port(1);
    EXPECT_EQ(cf_lex_print(optional), cf_lex_list_t{"10.0.0.1:1"});

    zv::AnySocket any;
    EXPECT_EQ(cf_lex_print(any), cf_lex_list_t{""});
    any.set_local("/run/s");
    EXPECT_EQ(cf_lex_print(any), cf_lex_list_t{"/run/s"});
    any.mutable_ip()->set_address("0:0:0:0:0:0:0:1");
    any.mutable_ip()->set_port(0);
    EXPECT_EQ(cf_lex_print(any), cf_lex_list_t{"[0:0:0:0:0:0:0:1]:0"});
    any.mutable_ip()->set_address("");
    EXPECT_THROW(cf_lex_print(any), boost::system::system_error);
}

TEST(AddressValue, ParseAndPrint)
{
    EXPECT_EQ(parsed<zv::IPAddress>({"0:0::1"}).address(), "0:0::1");
    EXPECT_EQ(parsed<zv::IPAddress>({"10.0.0.1"}).address(), "10.0.0.1");
    EXPECT_EQ(parsed<zv::IPAddress>({""}).address(), "");
    EXPECT_TRUE(parsed<zv::IPAddress>({""}).has_address());
    for (const char* text : {"localhost", " 10.0.0.1", "10.0.0.256", "10.0.0.1/8"})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPAddress>({text}); })) << text;
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::IPAddress>({}); }));
    zv::IPAddress address;
    address.set_address("fe80::1");
    EXPECT_EQ(cf_lex_print(address), cf_lex_list_t{"fe80::1"});
}

TEST(AlgorithmValues, Parse)
{
    const struct {
        const char* text;
        int type;
        const char* value;
    } digests[] = {
        {"none", 1, ""},       {"  NONE \t", 1, ""}, {"md5(abc)", 2, "abc"}, {"SHA ( abc ) ", 3, " abc "},
        {"MD5(a)b)", 2, "a)b"}, {"Md5((x)", 2, "(x"}, {"sha(\")\")", 3, "\")\""},
    };
    for (const auto& c : digests) {
        const auto value = parsed<zv::DigestValue>({c.text});
        EXPECT_EQ(value.type(), c.type) << c.text;
        EXPECT_EQ(value.value(), c.value) << c.text;
    }
    EXPECT_EQ(parsed<zv::CipherValue>({"aes128(x)"}).type(), zv::CipherValue::CIPHER_AES128);
    EXPECT_EQ(parsed<zv::CipherValue>({"DES(x)"}).type(), zv::CipherValue::CIPHER_DES);
    EXPECT_EQ(parsed<zv::CipherValue>({"None"}).type(), zv::CipherValue::CIPHER_NONE);
    for (const char* text : {"MD5()", "SHA(x) y", "", "MD5", "SHA1(x)", "AES128(x)", "nonex", "MD5 x(y)"})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::DigestValue>({text}); })) << text;
    for (const char* text : {"DES()", "MD5(x)", "AES(x)", "AES 128(x)"})
        EXPECT_TRUE(fails_invalid([&] { parsed<zv::CipherValue>({text}); })) << text;
    EXPECT_TRUE(fails_invalid([&] { parsed<zv::DigestValue>({}); }));
}

TEST(AlgorithmValues, Print)
{
    zv::DigestValue digest;
    digest.set_type(zv::DigestValue::DIGEST_NONE);
    digest.set_value("ignored");
    EXPECT_EQ(cf_lex_print(digest), cf_lex_list_t{"None"});
    EXPECT_EQ(parsed<zv::DigestValue>(cf_lex_print(digest)).type(), zv::DigestValue::DIGEST_NONE);
    digest.set_type(zv::DigestValue::DIGEST_SHA);
    EXPECT_EQ(cf_lex_print(digest), cf_lex_list_t{"SHA(ignored)"});
    zv::CipherValue cipher;
    cipher.set_type(zv::CipherValue::CIPHER_AES128);
    cipher.set_value("k");
    EXPECT_EQ(cf_lex_print(cipher), cf_lex_list_t{"AES128(k)"});
}

TEST(MessageValues, PrintedFormsParseBack)
{
    std::mt19937_64 random(6116);
    for (int i = 0; i < 3000; ++i) {
        zv::IPSocket socket;
        std::string address;
        if (random() % 2) {
            address = std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "." +
                std::to_string(random() % 256) + "." + std::to_string(random() % 256);
        } else {
            std::array<unsigned char, 16> bytes;
            for (auto& b : bytes)
                b = random() % 3 ? 0 : static_cast<unsigned char>(random());
            address = boost::asio::ip::address_v6(bytes).to_string();
        }
        socket.set_address(address);
        socket.set_port(1 + random() % 65535);
        const auto back = parsed<zv::IPSocket>(cf_lex_print(socket));
        EXPECT_EQ(back.address(), socket.address());
        EXPECT_EQ(back.port(), socket.port());
        zv::AnySocket any;
        *any.mutable_ip() = socket;
        EXPECT_EQ(parsed<zv::AnySocket>(cf_lex_print(any)).ip().address(), socket.address());

        zv::DigestValue digest;
        digest.set_type(static_cast<zv::DigestValue::Type>(2 + random() % 2));
        std::string value;
        for (int n = 1 + random() % 6; n; --n)
            value += "()a \t"[random() % 5];
        digest.set_value(value);
        const auto digest_back = parsed<zv::DigestValue>(cf_lex_print(digest));
        EXPECT_EQ(digest_back.type(), digest.type());
        EXPECT_EQ(digest_back.value(), digest.value()) << cf_lex_print(digest)[0];
    }
}

}  // namespace
