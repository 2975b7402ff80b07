/*
 * Checks how DriverConfig turns INI-style text into accounts, both for a section that names an
 * XMPP account and for a plain local one. Each test gets a fresh directory from mkdtemp, and parse
 * resolves relative file names such as socket, password_file and cafile against it, so tests write
 * the files a config refers to before parsing. Failing cases check that parse returns false and
 * that the error names the section and key but never contains the password. load is checked for
 * putting the file's path in front of the same error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/hub/DriverConfig.h"

namespace fs = std::filesystem;

namespace {

class XmppConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array;
        // the returned pointer into it is copied into dir before the array goes out of scope.
        char pattern[] = "/tmp/qxcfg-XXXXXX";
        dir = ::mkdtemp(pattern);
        // The first test's cafile key refers to this file, written owner-only like the password
        // files that must pass.
        write("ca.pem", "-----BEGIN CERTIFICATE-----\n", 0600);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes name inside dir with the given permission bits; writing an existing name truncates it
    // and then resets its mode, which the mode loop further down relies on.
    void write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The ofstream is a temporary destroyed at the end of this statement, so the text is
        // flushed and the file closed before chmod runs.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    std::string dir;
};

TEST_F(XmppConfigTest, ReadsAnXmppAccountBesideALocalOne) {
    // Only the first line is the password: the second line is dropped, and the ; and = inside the
    // first are kept as ordinary characters.
    write("pw", "s3cret;with=odd chars\nsecond line\n", 0600);
    const char* text =
        "[alice]\n"
        "socket = alice.sock\n"
        "jid = Alice@A.test\n"
        "password_file = pw\n"
        "server = 198.18.1.1\n"
        "port = 5223\n"
        "cafile = ca.pem\n"
        "contacts = bob@b.test, Carol@B.test, bob@b.test\n"
        "status = AWAY\n"
        "proxy = 0\n"
        "[local]\n"
        "socket = local.sock\n"
        "contacts = other\n";
    DriverConfig config;
    std::string error;
    ASSERT_TRUE(config.parse(text, dir, error)) << error;
    ASSERT_EQ(config.accounts.size(), 2u);
    const DriverAccountConfig& alice = config.accounts[0];
    EXPECT_TRUE(alice.xmpp.enabled);
    EXPECT_EQ(alice.settings.handle, "alice@a.test");
    EXPECT_EQ(alice.xmpp.jid, "alice@a.test");
    EXPECT_EQ(alice.xmpp.password, "s3cret;with=odd chars");
    EXPECT_EQ(alice.xmpp.server, "198.18.1.1");
    EXPECT_EQ(alice.xmpp.port, 5223);
    EXPECT_EQ(alice.xmpp.cafile, dir + "/ca.pem");
    EXPECT_EQ(alice.xmpp.contacts, (std::vector<std::string>{"bob@b.test", "carol@b.test"}));
    EXPECT_TRUE(alice.settings.contacts.empty()) << "XMPP contacts come from the roster";
    // Unlike the JID, status keeps its case.
    EXPECT_EQ(alice.settings.status, "AWAY");
    EXPECT_FALSE(alice.xmpp.useProxy);
    // Relative socket and cafile names resolve against the directory passed to parse.
    EXPECT_EQ(alice.socketPath, dir + "/alice.sock");
    const DriverAccountConfig& local = config.accounts[1];
    EXPECT_FALSE(local.xmpp.enabled);
    // Without a jid key the section is local and its handle is the section name.
    EXPECT_EQ(local.settings.handle, "local");
    EXPECT_EQ(local.settings.contacts, (std::vector<std::string>{"other"}));
}

// One refused configuration: the keys appended to a fixed section header, and a piece the
// resulting error must contain.
struct BadXmppRow {
    const char* keys;       // lines after "[alice]\nsocket = a.sock\n"
    const char* errorPart;  // must appear in the error
};

TEST_F(XmppConfigTest, ConfigErrorsNameTheSectionAndTheKeyButNeverThePassword) {
    // 0644 lets group and others read the file, so a password_file pointing at it is refused;
    // empty.pw holds only a newline and so no password.
    write("open.pw", "hunter2\n", 0644);
    write("empty.pw", "\n", 0600);
    // The jid rows cover no @ sign, an empty domain, two @ signs and a resource part; the port
    // rows a value beyond the 16-bit port range and trailing non-digits; the last two contacts
    // rows a bare name and the account's own JID.
    const BadXmppRow rows[] = {
        {"jid = alice\npassword = hunter2\n", "section [alice], key jid:"},
        {"jid = alice@\npassword = hunter2\n", "section [alice], key jid:"},
        {"jid = a@b@c\npassword = hunter2\n", "section [alice], key jid:"},
        {"jid = alice@a.test/res\npassword = hunter2\n", "section [alice], key jid:"},
        {"jid = alice@a.test\n", "section [alice], key password: missing"},
        {"jid = alice@a.test\npassword =\n", "section [alice], key password: missing"},
        {"jid = alice@a.test\npassword = hunter2\npassword_file = open.pw\n",
         "section [alice], key password: give password or password_file"},
        {"jid = alice@a.test\npassword_file = open.pw\n",
         "section [alice], key password_file: " },
        {"jid = alice@a.test\npassword_file = missing.pw\n",
         "section [alice], key password_file: cannot read"},
        {"jid = alice@a.test\npassword_file = empty.pw\n",
         "section [alice], key password_file: "},
        {"jid = alice@a.test\npassword = hunter2\nport = 70000\n", "section [alice], key port:"},
        {"jid = alice@a.test\npassword = hunter2\nport = 52x\n", "section [alice], key port:"},
        {"jid = alice@a.test\npassword = hunter2\nproxy = yes\n",
         "section [alice], key proxy: \"yes\" is neither 0 nor 1"},
        {"jid = alice@a.test\npassword = hunter2\ncafile = nowhere.pem\n",
         "section [alice], key cafile: cannot read"},
        {"jid = alice@a.test\npassword = hunter2\ncontacts = bob\n",
         "section [alice], key contacts:"},
        {"jid = alice@a.test\npassword = hunter2\ncontacts = alice@a.test\n",
         "section [alice], key contacts:"},
    };
    for (const BadXmppRow& row : rows) {
        const std::string text = std::string("[alice]\nsocket = a.sock\n") + row.keys;
        DriverConfig config;
        std::string error;
        EXPECT_FALSE(config.parse(text, dir, error)) << "row: " << row.keys;
        EXPECT_NE(error.find(row.errorPart), std::string::npos)
            << "row: " << row.keys << "error: " << error;
        // Even rows that read the password from a file, or fail after reading it, must not echo it
        // in the error.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << "row: " << row.keys;
    }
}

TEST_F(XmppConfigTest, APasswordFileOthersCanReadIsRefused) {
    // 0640, 0604 and 0660 each give read access beyond the owner and are refused; the later 0400
    // is owner read-only and is accepted.
    for (mode_t mode : {0640, 0604, 0660}) {
        write("pw", "hunter2\n", mode);
        DriverConfig config;
        std::string error;
        EXPECT_FALSE(config.parse("[a]\nsocket=a.sock\njid=a@x.test\npassword_file=pw\n", dir,
                                  error))
            << std::oct << mode;
        EXPECT_NE(error.find("owner only"), std::string::npos) << error;
    }
    write("pw", "hunter2\n", 0400);
    DriverConfig config;
    std::string error;
    ASSERT_TRUE(config.parse("[a]\nsocket=a.sock\njid=a@x.test\npassword_file=pw\n", dir, error))
        << error;
    EXPECT_EQ(config.accounts[0].xmpp.password, "hunter2");
}

TEST_F(XmppConfigTest, TheSameJidTwiceAndTooManyAccountsAreRefused) {
    DriverConfig config;
    std::string error;
    EXPECT_FALSE(config.parse("[a]\nsocket=a.sock\njid=x@y.test\npassword=p\n"
                              "[b]\nsocket=b.sock\njid=X@y.test\npassword=p\n",
                              dir, error));
    EXPECT_NE(error.find("section [b], key jid: x@y.test is defined twice"), std::string::npos)
        << error;
    std::string text = "[a]\nsocket=a.sock\njid=x@y.test\npassword=p\n";
    // One XMPP section plus kMaxAccountsWithXmpp local ones makes kMaxAccountsWithXmpp + 1
    // accounts, which parse refuses; config is reused after the failed parse above.
    for (size_t i = 0; i < DriverConfig::kMaxAccountsWithXmpp; ++i) {
        text += "[l" + std::to_string(i) + "]\nsocket=l" + std::to_string(i) + ".sock\n";
    }
    EXPECT_FALSE(config.parse(text, dir, error));
    EXPECT_NE(error.find("at most 16 accounts"), std::string::npos) << error;
}

TEST_F(XmppConfigTest, LoadNamesTheFile) {
    write("driver.ini", "[alice]\nsocket = a.sock\njid = nope\npassword = p\n", 0600);
    DriverConfig config;
    std::string error;
    EXPECT_FALSE(config.load(dir + "/driver.ini", error));
    // rfind from position 0 only matches at the start, so this checks that the error begins with
    // the path followed by the section and key.
    EXPECT_EQ(error.rfind(dir + "/driver.ini: section [alice], key jid:", 0), 0u) << error;
}

}  // namespace
