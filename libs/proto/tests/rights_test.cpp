// The rights text reader and the certificate list reader (certificates made
// by the openssl command line with the GOST engine).
#include "proto/c2s/rights.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "log_capture.hpp"
#include "raised.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

namespace {

std::string rights_of(const std::string& text)
{
    rights::rights_t r;
    r.from_text(text);
    std::string out;
    for (const auto& [right, value] : r.values())
        out += std::to_string(right) + "=" + std::to_string(value) + ";";
    return out;
}

// A self-signed GOST R 34.10-2001 certificate in PEM.
std::string gost_certificate(const temp_dir_t& dir, const std::string& name)
{
    const std::string key = dir / (name + ".key"), cert = dir / (name + ".pem");
    shell_output("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + key +
                   " 2>/dev/null && openssl req -engine gost -x509 -new -key " + key + " -md_gost94 -subj /CN=" +
                   name + " -days 30 -out " + cert + " 2>/dev/null");
    return shell_output("cat " + cert);
}

}  // namespace

TEST(Rights, TextTable)
{
    struct row_t {
        const char* text;
        const char* result;  // right=value; or the error
    };
    const row_t rows[] = {
        {"0", ""},
        {"2 10 1 11 0", "10=1;11=0;"},
        {"1 0x10 010", "16=8;"},
        {"1 5 1 ", "5=1;"},
        {"0 1", "not at EOS after all"},
        {"1 5  1", "empty quotted string"},
        {"", "EOS before string detected"},
        {"2 10 1", "EOS before string detected"},
        {"1 x 1", "unable to convert \"x\" to number"},
        {"1 5%", "single % at end: \"5%\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string result;
        const std::string error = raised([&] { result = rights_of(row.text); });
        EXPECT_EQ(error == "<nothing raised>" ? result : error, row.result);
    }
}

TEST(Rights, DuplicateRightKeepsTheLaterValue)
{
    log_capture capture("Runtime:DEBUG2");
    rights::rights_t r;
    r.from_text("3 7 1 7 1 7 0");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.values().at(7), 0u);
    std::vector<std::string> warnings;
    for (const auto& record : capture.records())
        if (record.text.find("duplicate") != std::string::npos)
            warnings.push_back(record.text);
    EXPECT_EQ(warnings, std::vector<std::string>{"Something went wrong because of duplicate right #7, now it is #0 "
                                                 "but was #1"});
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Serialized rights number is 3"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "  right #7                                  -> ON"), texts.end());
}

TEST(Certificates, ListText)
{
    temp_dir_t dir;
    // Without their final line ends: the separators below are all there is.
    const std::string a = runtime::lstr_t(gost_certificate(dir, "alpha")).trim().to_string();
    const std::string b = runtime::lstr_t(gost_certificate(dir, "beta")).trim().to_string();
    ASSERT_NE(a.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(network::proto::certificate_list_from_text(runtime::lstr_t(a + "\n\n" + b + "\n")).size(), 2u);
    EXPECT_EQ(network::proto::certificate_list_from_text(runtime::lstr_t(a + "\n\n\n\n" + b)).size(), 1u);
    EXPECT_EQ(network::proto::certificate_list_from_text(runtime::lstr_t("")).size(), 0u);
    EXPECT_NE(raised([] { network::proto::certificate_list_from_text(runtime::lstr_t("not a certificate")); }),
              "<nothing raised>");
}
