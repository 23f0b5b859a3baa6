#include "utils/Url.h"

#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace tavir::utils;

namespace {
int servicePort(const char* name)
{
    servent* s = getservbyname(name, nullptr);
    return s ? ntohs(static_cast<uint16_t>(s->s_port)) : -1;
}
} // namespace

TEST(Url, PartsTable)
{
    struct Case {
        const char *text, *protocol, *user, *password, *host, *port;
        int portNumber;
        const char *path, *dir, *filename, *query, *ref;
    } cases[] = {
        {"imap://mail.example.com:143", "imap", "", "", "mail.example.com", "143", 143, "", "", "",
            "", ""},
        {"mail.example.com:143", "", "", "", "mail.example.com", "143", 143, "", "", "", "", ""},
        {"http://joe:secret@www.example.com/dir/file.txt?x=1#top", "http", "joe", "secret",
            "www.example.com", "", 0, "/dir/file.txt?x=1#top", "/dir/", "file.txt", "x=1", "top"},
        {"http://h/d/f?a=/x", "http", "", "", "h", "", 0, "/d/f?a=/x", "/d/", "f", "a=/x", ""},
        {"https://h", "https", "", "", "h", "", 0, "", "", "", "", ""},
        {"ftp://anon@h:21/pub/", "ftp", "anon", "", "h", "21", 21, "/pub/", "/pub/", "", "", ""},
        {"imap://u:p@ss@h:1", "imap", "u", "p@ss", "h", "1", 1, "", "", "", "", ""},
        {"/usr/share/doc", "", "", "", "", "", 0, "/usr/share/doc", "/usr/share/", "doc", "", ""},
        {"file:///etc/hosts", "file", "", "", "", "", 0, "/etc/hosts", "/etc/", "hosts", "", ""},
        {"h?q#r", "", "", "", "h", "", 0, "?q#r", "", "", "q", "r"},
    };
    for (const auto& c : cases) {
        Url u(c.text);
        EXPECT_EQ(u.getProtocol(), c.protocol) << c.text;
        EXPECT_EQ(u.getUser(), c.user) << c.text;
        EXPECT_EQ(u.getPassword(), c.password) << c.text;
        EXPECT_EQ(u.getHost(), c.host) << c.text;
        EXPECT_EQ(u.getPortString(), c.port) << c.text;
        EXPECT_EQ(u.getPort(), c.portNumber) << c.text;
        EXPECT_EQ(u.getPath(), c.path) << c.text;
        EXPECT_EQ(u.getDir(), c.dir) << c.text;
        EXPECT_EQ(u.getFilename(), c.filename) << c.text;
        EXPECT_EQ(u.getQuery(), c.query) << c.text;
        EXPECT_EQ(u.getRef(), c.ref) << c.text;
        EXPECT_EQ(u.getUrl(), c.text);
    }
}

TEST(Url, PortsFromServicesDatabase)
{
    Url byName("imap://h:imap");
    EXPECT_TRUE(byName.parse());
    EXPECT_EQ(byName.getPort(), servicePort("imap"));
    EXPECT_EQ(byName.getPort(), 143);
    EXPECT_FALSE(byName.portIsNumber());

    Url unknown("imap://h:no-such-service-here/p");
    EXPECT_FALSE(unknown.parse());
    EXPECT_EQ(unknown.getPort(), 0);
    EXPECT_EQ(unknown.getPortString(), "");
    EXPECT_EQ(unknown.getHost(), "h");
    EXPECT_EQ(unknown.getPath(), "/p");

    for (const char* text : {"imaps://h", "http://h/x", "h"})
        EXPECT_EQ(Url(text).getPort(), 0) << text;
}

TEST(Url, PortsAboveRangeAreRejected)
{
    for (const char* text : {"h:65536", "h:65679", "h:99999999999999999999"}) {
        Url u(text);
        EXPECT_FALSE(u.parse()) << text;
        EXPECT_EQ(u.getPort(), 0) << text;
        EXPECT_EQ(u.getPortString(), "") << text;
    }
    Url ok("h:65535");
    EXPECT_TRUE(ok.parse());
    EXPECT_EQ(ok.getPort(), 65535);

    Url u("imap://h:143");
    u.setPort(70000);
    EXPECT_EQ(u.getPort(), 0);
    EXPECT_EQ(u.getUrl(), "imap://h");
    u.setPort(993);
    EXPECT_EQ(u.getUrl(), "imap://h:993");
    EXPECT_EQ(u.getPort(), 993);
}

TEST(Url, EraseRebuilds)
{
    Url u("http://joe:pw@www.example.com:8080/dir/file.txt?x=1#top");
    u.erase(3, 4);
    EXPECT_EQ(u.getUrl(), "http://joe:pw@:8080/dir/file.txt?x=1#top");
    u.erase(4, 4);
    u.erase(0, 10);
    u.erase(5, 3);
    EXPECT_EQ(u.getUrl(), "http://joe:pw@:8080/dir/file.txt?x=1#top");
    u.erase(Url::USER, Url::HOST);
    EXPECT_EQ(u.getUrl(), "http://:8080/dir/file.txt?x=1#top");
    EXPECT_EQ(u.getPort(), 8080);
    u.erase(Url::PORT, Url::DIR);
    EXPECT_EQ(u.getPort(), 8080); // the number is not touched
    EXPECT_EQ(u.getUrl(), "http:///dir/file.txt?x=1#top");
    u.erase(Url::QUERY, Url::END);
    EXPECT_EQ(u.getPath(), "/dir/file.txt");
    EXPECT_EQ(u.getUrl(), "http:///dir/file.txt");
    u.erase(Url::DIR, Url::FILENAME);
    EXPECT_EQ(u.getUrl(), "http://file.txt");
}

TEST(Url, CopyCompareAndPrint)
{
    Url a("imap://h:143/x");
    a.erase(Url::PORT, Url::DIR);
    Url b(a);
    EXPECT_EQ(b.getUrl(), "imap://h/x");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == std::string("imap://h/x"));
    EXPECT_TRUE(a != std::string("imap://h:143/x"));
    EXPECT_FALSE(b.isResolved());
    Url c;
    c = a;
    EXPECT_TRUE(c == a);
    std::ostringstream out;
    out << a;
    EXPECT_EQ(out.str(), "imap://h/x");
}

TEST(Url, GetUrlIntoBufferIsAlwaysTerminated)
{
    Url u("imap://host:143");
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_FALSE(u.getUrl(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "imap://");
    char big[64];
    EXPECT_TRUE(u.getUrl(big, sizeof big));
    EXPECT_STREQ(big, "imap://host:143");
    EXPECT_FALSE(u.getUrl(big, 0));
}

TEST(Url, Validity)
{
    struct Case {
        const char* text;
        bool valid, web, local;
    } cases[] = {
        {"http://h/p", true, true, false},
        {"HTTP://h/p", true, false, false},
        {"https://h/p", true, true, false},
        {"ftp://h/p", true, true, false},
        {"gopher://h/p", true, false, false},
        {"http://h", true, false, false},
        {"file:///etc/x", true, false, true},
        {"/bare/path", true, false, true},
        {"", false, false, true},
        {"http://h/p\x01", false, false, false},
        {"http://h/p\x7f", false, false, false},
        {"http://h/\xc3\xa9", true, true, false},
    };
    for (const auto& c : cases) {
        Url u(c.text);
        EXPECT_EQ(u.isValid(), c.valid) << c.text;
        EXPECT_EQ(u.isValidWeb(), c.web) << c.text;
        EXPECT_EQ(u.isLocal(), c.local) << c.text;
    }
    EXPECT_TRUE(Url("a\x80z").containsUrlValidCharacters());
    EXPECT_FALSE(Url("a\tz").containsUrlValidCharacters());
}

TEST(Url, Resolve)
{
    Url u("imap://127.0.0.1:143");
    EXPECT_TRUE(u.hostIsIp());
    EXPECT_TRUE(u.resolve(false));
    EXPECT_TRUE(u.isResolved());
    EXPECT_EQ(u.getIP(), 0x7F000001u);
    u.setPort(144);
    EXPECT_FALSE(u.isResolved());
    EXPECT_TRUE(u.resolve(true));
    EXPECT_TRUE(u.isResolved());

    Url local("imap://localhost:143");
    EXPECT_FALSE(local.hostIsIp());
    EXPECT_TRUE(local.resolve(true));
    EXPECT_EQ(local.getIP4().toString(), "127.0.0.1");

    Url empty("/path/only");
    EXPECT_TRUE(empty.resolve(true));
    EXPECT_EQ(empty.getIP(), 0u);

    Url bad("imap://no-such-host.invalid:143/x");
    EXPECT_THROW(bad.resolve(true), CantResolveException);
    EXPECT_FALSE(bad.resolve(false));
    EXPECT_EQ(bad.getUrl(), "");
    EXPECT_EQ(bad.getHost(), "");
    EXPECT_EQ(bad.getPort(), 0);

    Url badPort("imap://127.0.0.1:nope-no-service");
    EXPECT_FALSE(badPort.resolve(false));
    EXPECT_EQ(badPort.getUrl(), "");
}

TEST(Url, DumpFormat)
{
    Url u("imap://u:p@h:1/d/f?q#r");
    testing::internal::CaptureStdout();
    u.dump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
        "-----------------------\n"
        "Protocol = 'imap'\nUser     = 'u'\nPassword = 'p'\nHost     = 'h'\n"
        "Port     = '1'\nPath     = '/d/f?q#r'\nDir      = '/d/'\n"
        "Filename = 'f'\nQuery    = 'q'\nRef      = 'r'\n");
}
