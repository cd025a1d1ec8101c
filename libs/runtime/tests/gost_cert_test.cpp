#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "openssl_tool.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/process/process.hpp"

using namespace gost_test;
using namespace runtime::security;
using exceptions_namespace::gost_cert_exception;

namespace {

const int64_t ticks_per_second = 100000000;
const int64_t day = 86400 * ticks_per_second;

std::string uuid_oid()
{
    return OBJ_nid2obj(nid_private_key_uuid) ? [] {
        char buf[128];
        OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid_private_key_uuid), 1);
        return std::string(buf);
    }()
                                             : std::string();
}

class GostCert : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime::gost::engine::create(); }
    void SetUp() override { dir = scratch_dir("gost_cert"); }

    // A GOST key and a self-signed certificate made by the command line,
    // carrying the private-key UUID extension when `uuid` is given.
    std::string openssl_cert(const std::string& name, const std::string& uuid = "")
    {
        std::string key = dir + "/" + name + ".key", cert = dir + "/" + name + ".pem";
        run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + key + " 2>/dev/null");
        std::string ext = uuid.empty() ? "" : " -addext " + uuid_oid() + "=DER:" + to_hex(uuid.data(), uuid.size());
        run("openssl req -engine gost -x509 -new -key " + key + " -md_gost94 -subj /CN=" + name +
            " -days 30 -out " + cert + ext + " 2>/dev/null");
        return cert;
    }

    std::string error_of(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const exceptions::impl::exception::shell& e) {
            return e.what();
        }
        return "no error";
    }

    std::string dir;
};

}  // namespace

TEST_F(GostCert, SubjectParsing)
{
    struct {
        const char* text;
        const char* oneline;  // or the error
    } cases[] = {
        {"CN=x", "Subject does not start with '/'"},
        {"/CN", "end of string encountered while processing type of subject name element #0"},
        {"/CN=a/O", "end of string encountered while processing type of subject name element #1"},
        {"/CN=a\\", "escape character at end of string"},
        {"/CN=a\\/O=b", "/CN=a\\/O=b"},  // one entry; the one-line form escapes its slash
        {"/CN=a/O=b", "/CN=a/O=b"},
        {"/CN=a/NoSuchType=b/O=", "/CN=a"},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            X509_NAME* name = util::parse_subject(c.text);
            char buf[256];
            result = X509_NAME_oneline(name, buf, sizeof buf);
            if (std::string(c.text) == "/CN=a\\/O=b") {
                EXPECT_EQ(X509_NAME_entry_count(name), 1);
            }
            X509_NAME_free(name);
        } catch (const gost_cert_exception::shell& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.oneline) << c.text;
    }
    X509_NAME* name = util::parse_subject(util::common_name_subject("station/O=Evil\\"));
    EXPECT_EQ(X509_NAME_entry_count(name), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "station/O=Evil\\");
    X509_NAME_free(name);
}

TEST_F(GostCert, RequestPassesOpensslVerifyAndCarriesTheUuid)
{
    gost_signature_t key;
    key.generate();
    gost_cert_req_t req;
    std::string subject = "/CN=station-42/O=Zarvo";
    req.create(key, subject);
    std::string path = dir + "/req.pem";
    req.save(path.c_str());

    int status = -1;
    std::string out = run("openssl req -engine gost -verify -noout -in " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    std::string subj = run("openssl req -engine gost -noout -subject -in " + path + " 2>/dev/null");
    EXPECT_NE(subj.find("CN = station-42, O = Zarvo"), std::string::npos) << subj;

    std::string parsed = run("openssl asn1parse -in " + path);
    size_t at = parsed.find(":" + uuid_oid() + "\n");
    ASSERT_NE(at, std::string::npos) << parsed;
    size_t line_end = parsed.find('\n', at + 1);
    std::string next = parsed.substr(line_end + 1, parsed.find('\n', line_end + 1) - line_end - 1);
    EXPECT_NE(next.find("OCTET STRING      :" + key.uuid()), std::string::npos) << next;

    gost_cert_req_t again;
    again.from_pem(read_file(path));
    std::string pem, pem_again;
    req.to_pem(pem);
    again.to_pem(pem_again);
    EXPECT_EQ(pem, pem_again);

    // A changed signature byte no longer verifies.
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* raw = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_TRUE(raw) << runtime::ssl::errors_text();
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(raw, &sig, nullptr);
    const_cast<ASN1_BIT_STRING*>(sig)->data[5] ^= 1;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, raw);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string forged(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_REQ_free(raw);
    EXPECT_EQ(error_of([&] { gost_cert_req_t().from_pem(forged); }), "invalid signature of sertificate sign request");

    std::string empty;
    gost_cert_req_t().to_pem(empty);
    EXPECT_EQ(empty, "");
}

TEST_F(GostCert, EmptySubjectBecomesHostName)
{
    gost_signature_t key;
    key.generate();
    gost_cert_req_t req;
    std::string subject;
    req.create(key, subject);
    EXPECT_EQ(subject, "/CN=" + runtime::sysinfo::host_name());
    std::string text;
    req.print(text);
    EXPECT_NE(text.find("CN=" + runtime::sysinfo::host_name()), std::string::npos) << text;
}

TEST_F(GostCert, KeyTypeAndParametersAreChecked)
{
    std::string rsa = dir + "/rsa.pem";
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/rsa.key -subj /CN=rsa -days 1 -out " + rsa +
        " 2>/dev/null");
    gost_certificate_t cert;
    EXPECT_EQ(error_of([&] { cert.load(rsa.c_str()); }), "unable to use certificate with pkey type rsaEncryption");
    EXPECT_TRUE(cert.empty());
    EXPECT_EQ(error_of([&] { cert.from_pem("garbage"); }).rfind("unable to load X509 structure because of ", 0), 0u);

    std::string req = dir + "/rsa.csr";
    run("openssl req -new -key " + dir + "/rsa.key -subj /CN=rsa -out " + req + " 2>/dev/null");
    EXPECT_EQ(error_of([&] { gost_cert_req_t().load(req.c_str()); }),
              "unable to use certificate with pkey type rsaEncryption");

    // Keys on the curve but naming another digest parameter set are refused:
    // the digest set's last arc is changed in the DER (1.2.643.2.2.30.1 -> .0).
    std::string good = dir + "/good.pem", bad = dir + "/bad.pem";
    run("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + dir + "/o.key 2>/dev/null");
    run("openssl req -engine gost -x509 -new -key " + dir + "/o.key -md_gost94 -subj /CN=o -days 1 -out " + good +
        " 2>/dev/null");
    EXPECT_EQ(error_of([&] { cert.load(good.c_str()); }), "no error");
    run("python3 -c \"import base64,sys,textwrap; t=open(sys.argv[1]).read(); "
        "d=base64.b64decode(''.join(t.split('\\n')[1:-2])); "
        "d=d.replace(bytes.fromhex('06072a850302021e01'), bytes.fromhex('06072a850302021e00'), 1); "
        "open(sys.argv[2],'w').write('-----BEGIN CERTIFICATE-----\\n'+'\\n'.join(textwrap.wrap(base64.b64encode(d).decode(),64))+'\\n-----END CERTIFICATE-----\\n')\" " +
        good + " " + bad);
    EXPECT_EQ(error_of([&] { cert.load(bad.c_str()); }),
              "invalid GOST3410-2001 hash paramset id-GostR3411-94-TestParamSet");
}

TEST_F(GostCert, OpensslCertificateReadsWithUuidAndValidity)
{
    const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    std::string path = openssl_cert("server", uuid);
    gost_certificate_t cert;
    cert.load(path.c_str());
    EXPECT_EQ(cert.key_uuid(), uuid);
    EXPECT_EQ(cert.subject_text(), "/CN=server");
    EXPECT_EQ(cert.issuer_text(), "/CN=server");
    int64_t now = (int64_t(std::time(nullptr)) + 62135596800LL) * ticks_per_second;
    EXPECT_LE(cert.not_before().value, now + 10 * ticks_per_second);
    EXPECT_GT(cert.not_before().value, now - day);
    EXPECT_GT(cert.not_after().value, now + 29 * day);

    gost_signature_t key(cert);
    EXPECT_EQ(key.kind(), gost_signature_t::kind_public);
    EXPECT_EQ(key.uuid(), uuid);
    std::string openssl_x = run("openssl pkey -engine gost -in " + dir + "/server.key -text -noout 2>/dev/null");
    std::string x_hex;
    for (int i = 7; i >= 0; --i) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(key.x()[i]));
        x_hex += buf;
    }
    while (x_hex.size() > 1 && x_hex[0] == '0')
        x_hex.erase(0, 1);
    EXPECT_NE(openssl_x.find("X:" + x_hex), std::string::npos) << openssl_x;

    gost_certificate_t plain;
    plain.load(openssl_cert("plain").c_str());
    EXPECT_EQ(error_of([&] { plain.key_uuid(); }).rfind("unable to find UUID X509 extension because of ", 0), 0u);

    // The end of validity at the epoch.
    X509* x = X509_dup(cert.x509());
    ASN1_TIME_set(X509_getm_notAfter(x), 0);
    FILE* f = std::fopen((dir + "/server.key").c_str(), "r");
    EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_TRUE(pkey);
    ASSERT_GT(X509_sign(x, pkey, EVP_get_digestbyname("md_gost94")), 0);
    gost_certificate_t epoch(x);
    X509_free(x);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(epoch.not_after().value, 62135596800LL * 100000000LL);

    gost_certificate_t empty;
    std::string pem = "x";
    empty.to_pem(pem);
    EXPECT_EQ(pem, "");
    EXPECT_EQ(empty.key_uuid(), "");
    EXPECT_THROW(empty.not_after(), exceptions_namespace::BUG_exception::shell);
}

TEST_F(GostCert, CertificateAuthorityIssuesWhatOpensslAccepts)
{
    gost_signature_t ca_key, station_key;
    ca_key.generate();
    station_key.generate();
    gost_certificate_t ca;
    std::string ca_subject = "/CN=Zarvo CA";
    ca.create(ca_key, ca_subject);
    ca.sign(ca, ca_key, nullptr, 10 * day);
    std::string ca_path = dir + "/ca.pem";
    ca.save(ca_path.c_str());
    std::string text = run("openssl x509 -engine gost -text -noout -in " + ca_path + " 2>/dev/null");
    EXPECT_NE(text.find("Subject: CN = Zarvo CA"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_NE(text.find("GOST R 34.10-2001"), std::string::npos) << text;
    EXPECT_EQ(ca.key_uuid(), ca_key.uuid());
    EXPECT_TRUE(ca.verify(ca));
    EXPECT_TRUE(ca.matches(ca_key));
    EXPECT_FALSE(ca.matches(station_key));

    gost_cert_req_t req;
    std::string subject = "/CN=station";
    req.create(station_key, subject);
    gost_certificate_t leaf;
    leaf.issue(req, ca, ca_key, "clientAuth,zarvoServerAuth", 5 * day);
    std::string leaf_path = dir + "/leaf.pem";
    leaf.save(leaf_path.c_str());
    int status = -1;
    std::string out = run("openssl verify -engine gost -CAfile " + ca_path + " " + leaf_path + " 2>&1", &status);
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    EXPECT_TRUE(leaf.verify(ca));
    EXPECT_EQ(leaf.key_uuid(), station_key.uuid());
    EXPECT_TRUE(leaf.matches(station_key));
    EXPECT_LT(leaf.not_after().value - leaf.not_before().value, 5 * day + 10 * ticks_per_second);
    EXPECT_GE(leaf.not_after().value - leaf.not_before().value, 5 * day);

    EXPECT_TRUE(leaf.verify_ext_key_usage(0));
    EXPECT_TRUE(leaf.verify_ext_key_usage("clientAuth"));
    EXPECT_TRUE(leaf.verify_ext_key_usage(nid_zarvo_server_auth));
    EXPECT_FALSE(leaf.verify_ext_key_usage(NID_server_auth));
    EXPECT_TRUE(ca.verify_ext_key_usage(NID_server_auth));  // no such extension

    gost_certificate_t other_ca;
    std::string other_subject = "/CN=Other";
    other_ca.create(station_key, other_subject);
    other_ca.sign(other_ca, station_key, nullptr, day);
    EXPECT_FALSE(leaf.verify(other_ca));

    gost_signature_t new_key;
    new_key.generate();
    ca.rekey(new_key);
    EXPECT_TRUE(ca.matches(new_key));
    EXPECT_TRUE(ca.verify(ca));
    EXPECT_EQ(ca.key_uuid(), new_key.uuid());

    gost_certificate_t copy(leaf), empty;
    EXPECT_TRUE(copy == leaf);
    EXPECT_FALSE(copy == ca);
    EXPECT_TRUE(empty < leaf);
    EXPECT_FALSE(leaf < empty);
    EXPECT_FALSE(leaf.serial_text().empty());
    EXPECT_EQ(leaf.serial_text().find_first_not_of("0123456789"), std::string::npos);

    gost_signature_t pub;
    std::string pub_text;
    station_key.public_text(pub_text);
    pub.parse_public(pub_text);
    EXPECT_EQ(error_of([&] { leaf.sign(ca, pub, nullptr, day); }), "assertion failed: sign.is_pub()");
    EXPECT_EQ(error_of([&] { empty.sign(ca, ca_key, nullptr, day); }), "unable to sign nothing");
    EXPECT_EQ(error_of([&] { leaf.rekey(new_key); }), "unable to change pkey for non-self signed");
    EXPECT_EQ(error_of([&] { empty.verify(ca); }), "no certificate to check");
    EXPECT_EQ(error_of([&] { leaf.verify(empty); }), "no CA certificate");
}
