#include "ssl/Certificate.h"
#include "ssl/SSLContext.h"

#include "support/TestSupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

using namespace tavir::crypto;

namespace {

Certificate::Details details(const std::string& cn)
{
    Certificate::Details d;
    d.version = 2;
    d.serialNumber = 7;
    d.notBefore = 0;
    d.notAfter = 3600;
    d.keyBits = 2048;
    d.keyExponent = 65537;
    d.nameEntries = {{"C", "CH"}, {"CN", cn}};
    return d;
}

std::string nameText(X509_NAME* name)
{
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

} // namespace

TEST(Certificate, CreateSelfSigned)
{
    Certificate c;
    ASSERT_TRUE(c.create(details("zorp.test")));
    X509* x = c.get();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 7);
    EXPECT_EQ(nameText(X509_get_subject_name(x)), "/C=CH/CN=zorp.test");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_verify(x, c.publicKey().get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(c.publicKey().get()), 2048);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha1WithRSAEncryption);
    // Valid from now for an hour.
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)) <= 0, true);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(x)), 1);
}

TEST(Certificate, FingerprintForms)
{
    Certificate c;
    std::string out = "untouched";
    EXPECT_FALSE(c.getFingerprint(out, ":"));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(c.getCertificate(), "");

    ASSERT_TRUE(c.create(details("fp")));
    ASSERT_TRUE(c.getFingerprint(out, ":"));
    EXPECT_EQ(out.size(), 59u);
    EXPECT_TRUE(std::regex_match(out, std::regex("([0-9a-f]{2}:){19}[0-9a-f]{2}"))) << out;
    std::string plain;
    ASSERT_TRUE(c.getFingerprint(plain, nullptr));
    EXPECT_EQ(plain.size(), 40u);
    std::string colonless = out;
    colonless.erase(std::remove(colonless.begin(), colonless.end(), ':'), colonless.end());
    EXPECT_EQ(plain, colonless);

    // Against the digest of the DER form computed here.
    unsigned char* der = nullptr;
    int len = i2d_X509(c.get(), &der);
    unsigned char md[20];
    unsigned int mdLen = 0;
    EVP_Digest(der, size_t(len), md, &mdLen, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    char hex[41];
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_EQ(plain, hex);
}

TEST(Certificate, PemRoundTrip)
{
    Certificate a;
    ASSERT_TRUE(a.create(details("round")));
    std::string pem = a.getCertificate();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    Certificate b;
    ASSERT_TRUE(b.setCertificate(pem, nullptr));
    EXPECT_EQ(b.getCertificate(), pem);
    EXPECT_EQ(EVP_PKEY_eq(b.publicKey().get(), a.publicKey().get()), 1);
    std::string fa, fb;
    a.getFingerprint(fa, ":");
    b.getFingerprint(fb, ":");
    EXPECT_EQ(fa, fb);
    EXPECT_FALSE(b.setCertificate("not a certificate", nullptr));
    EXPECT_EQ(b.getCertificate(), "");
}

TEST(Key, PemFormsAndPassPhrase)
{
    Certificate c;
    ASSERT_TRUE(c.create(details("key")));
    Key& k = c.publicKey();
    std::string priv = k.getKey(nullptr, Key::PRIVATE, nullptr);
    EXPECT_NE(priv.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    std::string pub = k.getKey(nullptr, Key::PUBLIC, nullptr);
    EXPECT_NE(pub.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);

    Password secret(std::string("s3cret"));
    std::string encrypted = k.getKey(EVP_aes_128_cbc(), Key::PRIVATE, &secret);
    EXPECT_NE(encrypted.find("ENCRYPTED"), std::string::npos);

    Key back;
    ASSERT_TRUE(back.setKey(encrypted, Key::PRIVATE, &secret));
    EXPECT_EQ(EVP_PKEY_eq(back.get(), k.get()), 1);
    Password wrong(std::string("wrong"));
    EXPECT_FALSE(back.setKey(encrypted, Key::PRIVATE, &wrong));
    EXPECT_EQ(back.get(), nullptr);

    Key pubOnly;
    ASSERT_TRUE(pubOnly.setKey(pub, Key::PUBLIC, nullptr));
    EXPECT_EQ(EVP_PKEY_eq(pubOnly.get(), k.get()), 1);

    Password byCallback([](char* buf, int size, int, void*) {
        const char text[] = "s3cret";
        if (size < int(sizeof text))
            return 0;
        memcpy(buf, text, sizeof text - 1);
        return int(sizeof text - 1);
    });
    Key viaCallback;
    ASSERT_TRUE(viaCallback.setKey(encrypted, Key::PRIVATE, &byCallback));
}

TEST(Key, GenerateRsa)
{
    Key k;
    k.generateRSAKey(1024, 3);
    ASSERT_NE(k.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 1024);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 3u);
    BN_free(e);
    k.freeKeyWhenAllocated();
    EXPECT_EQ(k.get(), nullptr);
}

TEST(CrtKeyFile, WritesPemWithPrivateMode)
{
    tavir::test::TempDir dir;
    Certificate c;
    ASSERT_TRUE(c.create(details("file")));
    CrtKeyFile f;
    EXPECT_TRUE(f.close());
    std::string keyPath = dir.file("key.pem");
    tavir::test::writeFile(keyPath, "old contents that must go");
    chmod(keyPath.c_str(), 0644);
    ASSERT_TRUE(f.open(keyPath.c_str()));
    ASSERT_TRUE(f.write(c.publicKey()));
    ASSERT_TRUE(f.close());
    struct stat st;
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = tavir::test::readFile(keyPath);
    EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    std::string certPath = dir.file("cert.pem");
    ASSERT_TRUE(f.open(certPath.c_str()));
    ASSERT_TRUE(f.write(c));
    ASSERT_TRUE(f.close());
    Certificate loaded;
    ASSERT_TRUE(loaded.loadCertificate(certPath));
    EXPECT_EQ(loaded.getCertificate(), c.getCertificate());
    EXPECT_FALSE(loaded.loadCertificate(dir.file("missing.pem")));

    CrtKeyFile bad;
    EXPECT_FALSE(bad.open(dir.file("no/such/dir/x.pem").c_str()));
    EXPECT_TRUE(bad.close());
}

TEST(Certificate, FromContext)
{
    tavir::test::TempDir dir;
    Certificate c;
    ASSERT_TRUE(c.create(details("ctx")));
    CrtKeyFile f;
    ASSERT_TRUE(f.open(dir.file("c.pem").c_str()));
    f.write(c);
    f.close();
    ASSERT_TRUE(f.open(dir.file("k.pem").c_str()));
    f.write(c.publicKey());
    f.close();

    tavir::ssl::SSLContext ctx;
    Certificate none;
    EXPECT_FALSE(none.loadFromContext(ctx));
    ASSERT_EQ(ctx.certificate(dir.file("c.pem").c_str(), SSL_FILETYPE_PEM), 0);
    ASSERT_EQ(ctx.private_key(dir.file("k.pem").c_str(), SSL_FILETYPE_PEM), 0);
    Certificate mine;
    ASSERT_TRUE(mine.loadFromContext(ctx));
    std::string a, b;
    mine.getFingerprint(a, ":");
    c.getFingerprint(b, ":");
    EXPECT_EQ(a, b);
}
