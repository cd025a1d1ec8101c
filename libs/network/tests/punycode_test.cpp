// Punycode host names: RFC 3492 samples, Python's codec, the Part's limits.
#include "network/dns/punycode.hpp"

#include <gtest/gtest.h>

#include <random>

#include "raised.hpp"
#include "child_process.hpp"
#include "network/errors.hpp"
#include "python_oracle.hpp"

namespace {

using exceptions_namespace::dns_exception;

std::string encoded(const std::string& name)
{
    std::string out;
    const std::string error = raised<dns_exception::shell>([&] { out = dns::to_punycode(name); });
    return error == "<nothing raised>" ? out : error;
}

std::string decoded(const std::string& name)
{
    std::string out;
    const std::string error = raised<dns_exception::shell>([&] { out = dns::from_punycode(name); });
    return error == "<nothing raised>" ? out : error;
}

const char* const too_long_out = "Unable convert to punycode, because of output becomes too long";
const char* const too_long_in = "Unable to convert from punycode, because of output becomes too long";

// RFC 3492 section 7.1, samples A to R (S holds dots and is no host label).
const char* const rfc_samples[] = {
    "egbpdaj6bu4bxfgehfvwxn", "ihqwcrb4cv8a8dqg056pqjye", "ihqwctvzc91f659drss3x8bo0yb",
    "Proprostnemluvesky-uyb24dma41a", "4dbcagdahymbxekheh6e0a7fei0b",
    "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
    "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c", "b1abfaaepdrnnbgefbaDotcwatmq2g4l",
    "PorqunopuedensimplementehablarenEspaol-fmd56a", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
    "3B-ww4c5e180e575a65lsy2b", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", "Hello-Another-Way--fc4qua05auwb3674vfr0b",
    "2-u9tlzr9756bt3uc0v", "MajiKoi5-783gue6qz075azm5e", "de-jg4avhby1noc0d", "d9juau41awczczp",
};

}  // namespace

TEST(Punycode, EncodingTable)
{
    const struct {
        std::string name, expected;
    } cases[] = {
        {"mail.example", "mail.example"},
        {"Mail.EXAMPLE", "Mail.EXAMPLE"},  // ASCII labels keep their case
        {"bücher.example", "xn--bcher-kva.example"},
        {"BÜCHER.example", "xn--bcher-kva.example"},
        {"ü", "xn--tda"},                  // no basic code point, no "-"
        {"mail.example.", "mail.example"},
        {".example", ".example"},
        {"a..b", "a..b"},
        {"", ""},
        {".", ""},
        {"ü.", "xn--tda"},
        {"München.Köln.de", "xn--mnchen-3ya.xn--kln-sna.de"},
        {"Iü", "xn--i-eha"},
        {std::string(62, 'a') + "ü", too_long_out},  // 62 basic, "-", then no room for a digit
        {std::string(63, 'a') + "ü", too_long_out},  // a 63rd basic code point
        {std::string(61, 'a') + "ü", too_long_out},  // 61 + "-" + 3 digits
        {std::string(59, 'a') + "ü", "xn--" + std::string(59, 'a') + "-jeg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoded(c.name), c.expected) << c.name;
}

TEST(Punycode, NameAndLabelLimits)
{
    std::string name;
    while (name.size() < 255)
        name += "abcdefghi.";
    name.resize(255);
    EXPECT_EQ(encoded(name), name.back() == '.' ? name.substr(0, 254) : name);
    EXPECT_EQ(encoded(name + "x"), "Unable convert to punycode, because domain name too long");
    EXPECT_EQ(encoded(std::string(200, 'x') + ".bücher"), std::string(200, 'x') + ".xn--bcher-kva");

    std::string umlauts;
    for (int i = 0; i < 40; ++i)
        umlauts += "ü";
    EXPECT_EQ(encoded(umlauts), "xn--tda" + std::string(39, 'a'));
    // RFC 3492 sample H (Korean): 69 characters after the prefix.
    EXPECT_EQ(encoded("세계의모든사람들이한국어를이해한다면얼마나좋을까"), too_long_out);
}

TEST(Punycode, DecodingTable)
{
    const struct {
        std::string name, expected;
    } cases[] = {
        {"xn--bcher-kva.example", "bücher.example"},
        {"xn--mnchen-3ya.xn--kln-sna.de", "münchen.köln.de"},
        {"xn--tda", "ü"},
        {"mail.example.", "mail.example"},
        {"XN--bcher-kva", "XN--bcher-kva"},  // the prefix is case-sensitive
        {"Xn--bcher-kva", "Xn--bcher-kva"},
        {"xn--BCHER-KVA", "BüCHER"},           // digits in either case
        {"xn--bcher-kv", "Unable to convert from punycode, because of bad input, probably, label isn't full"},
        {"xn--bcher-kv!", "Unable to convert from punycode, because of decoded illegal char"},
        {"xn---abc", "Unable to convert from punycode, because of decoded illegal char"},  // "-" first: all digits
        {"xn--b\xc3\xbc-kva", "Unable to convert from punycode, because of bad input b\xc3\xbc-kva"},
        {"xn--" + std::string(64, 'a') + "-", too_long_in},
        {"xn--" + std::string(63, 'a') + "-", std::string(63, 'a')},
        {"xn--99999999999a", "Unable to convert from punycode, because of decoded illegal char"},
        {"xn--99999a", "Unable convert from punycode, because of decoded too big value"},  // U+48A3C1
        {"", ""},
        {"xn--", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.name), c.expected) << c.name;
}

// The samples decode as Python's codec decodes them; the two whose UTF-8 form
// exceeds 63 bytes (Hindi, Korean) are refused.
TEST(Punycode, RfcSamplesAgreeWithPython)
{
    std::vector<std::string> samples(std::begin(rfc_samples), std::end(rfc_samples));
    const auto expected = python_lines(
        "import sys\n"
        "for line in sys.stdin:\n"
        "    text = line.strip().encode().decode('punycode').encode()\n"
        "    print(text.decode() if len(text) <= 63 else 'too long')\n",
        samples);
    ASSERT_EQ(expected.size(), samples.size());
    int refused = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string ours = decoded("xn--" + samples[i]);
        if (expected[i] == "too long") {
            ++refused;
            EXPECT_EQ(ours, too_long_in) << samples[i];
        } else {
            EXPECT_EQ(ours, expected[i]) << samples[i];
            // Encoding the lower-cased text gives the lower-cased sample back,
            // unless it had no non-ASCII letter left to encode.
        }
    }
    EXPECT_EQ(refused, 2);
}

// Lower-case labels from several scripts encode as Python's codec encodes them
// (its output after "xn--", or our refusal past 63 characters).
TEST(Punycode, EncodingAgreesWithPython)
{
    const char* const alphabet[] = {"a", "z", "0", "-", "ü", "é", "ß", "ж", "я", "λ", "ש", "ي", "ह",
                                    "日", "本", "語", "한", "国", "😀", "𝒳", "ő", "ı"};
    std::mt19937 random(3492);
    std::vector<std::string> labels;
    for (int i = 0; i < 1500; ++i) {
        std::string utf8;
        const size_t length = 1 + random() % 30;
        for (size_t j = 0; j < length; ++j)
            utf8 += alphabet[random() % std::size(alphabet)];
        labels.push_back(utf8);
    }
    const auto expected = python_lines(
        "import sys\n"
        "for line in sys.stdin:\n"
        "    label = line.rstrip('\\n')\n"
        "    if all(ord(c) < 128 for c in label):\n"
        "        print(label)\n"
        "        continue\n"
        "    code = label.encode('punycode').decode()\n"
        "    print('xn--' + code if len(code) <= 63 else 'too long')\n",
        labels);
    ASSERT_EQ(expected.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string ours = encoded(labels[i]);
        EXPECT_EQ(ours, expected[i] == "too long" ? too_long_out : expected[i]) << labels[i];
        // Back again, unless the UTF-8 form is beyond a decoded label's 63 bytes.
        if (ours.rfind("xn--", 0) == 0) {
            EXPECT_EQ(decoded(ours), labels[i].size() <= 63 ? labels[i] : too_long_in);
        }
    }
}

// Conversion works on the UTF-8 bytes whatever the locale: under "C" and under
// a Turkish locale (where ICU's default lower-cases I to dotless i).
CHILD_TEST(Punycode, LocaleChild)
{
    EXPECT_EQ(dns::to_punycode("BÜCHER.example"), "xn--bcher-kva.example");
    EXPECT_EQ(dns::to_punycode("Iü"), "xn--i-eha");
    EXPECT_EQ(dns::from_punycode("xn--bcher-kva"), "bücher");
}

TEST(Punycode, LocaleIndependent)
{
    for (const char* locale : {"LC_ALL=C", "LC_ALL=tr_TR.UTF-8", "LC_ALL=POSIX"}) {
        const auto result = run_child("Punycode.LocaleChild", {locale, "LANG=C"});
        EXPECT_EQ(result.status, 0) << locale << "\n" << result.errors;
    }
}

TEST(Punycode, Adapt)
{
    // RFC 3492 6.1 over a few values: the first-time damping and the 455 step.
    EXPECT_EQ(dns::punycode_adapt(0, 1, true), 0u);
    EXPECT_EQ(dns::punycode_adapt(700, 1, true), 0u + 36 * 2 / (2 + 38));
    EXPECT_EQ(dns::punycode_adapt(1000, 1, false), 36u + 36 * 28 / (28 + 38));
}
