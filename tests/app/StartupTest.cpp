/*
 * Checks the start-up pieces as separate units. StartupOptions::parse reads the command line and
 * programDirectoryOf cuts the program path. SingleInstance refuses a second lock holder in one
 * directory. ControlChannel passes words between processes as datagrams on Unix sockets in a
 * control directory. TemporaryEnvironment sets one environment variable and takes it back. Each
 * test makes its own TempDirectory for sockets and lock files. Most tests are tables of rows
 * checked in a loop, with the row's input streamed into each failure message.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../ui/TempDirectory.h"
#include "app/ControlChannel.h"
#include "app/SingleInstance.h"
#include "app/StartupOptions.h"
#include "app/TemporaryEnvironment.h"

namespace {

TEST(StartupOptions, SwitchesAreRecognisedOnlyWhenTheyMatchExactly) {
    // Each row is an argv and the flags expected from it; fingerprint defaults to false, so only
    // the row that should set it names it.
    const struct {
        std::vector<const char*> args;
        bool debug, noLocal, post;
        const char* word;
        bool fingerprint = false;
    } rows[] = {
        {{"quillonftp"}, false, false, false, ""},
        {{"quillonftp", "-D583"}, true, false, false, ""},
        {{"quillonftp", "-NOLOCALONLY", "-D583", "-D583"}, true, true, false, ""},
        {{"quillonftp", "-d583", "-D5830", "-nolocalonly", "-NOLOCALONLYX", "x"},
         false,
         false,
         false,
         ""},
        {{"quillonftp", "--post", "open"}, false, false, true, "open"},
        {{"quillonftp", "--post"}, false, false, true, ""},
        {{"quillonftp", "--tls-fingerprint"}, false, false, false, "", true},
        {{"quillonftp", "--TLS-FINGERPRINT", "--tls-fingerprints"}, false, false, false, ""},
    };
    // The rows show that matching is exact and case-sensitive: a repeated -D583 still just sets
    // the flag, while -d583, -D5830 and -NOLOCALONLYX set nothing; --post with no following word
    // still sets post and leaves postWord empty.
    for (const auto& row : rows) {
        const StartupOptions o =
            StartupOptions::parse(static_cast<int>(row.args.size()), row.args.data());
        // Joins the arguments so a failed expectation names its row, e.g. "quillonftp --post open
        // ".
        std::string where;
        for (const char* a : row.args) {
            where += std::string(a) + " ";
        }
        EXPECT_EQ(o.debugMode, row.debug) << where;
        EXPECT_EQ(o.noLocalOnly, row.noLocal) << where;
        EXPECT_EQ(o.post, row.post) << where;
        EXPECT_EQ(o.postWord, row.word) << where;
        EXPECT_EQ(o.tlsFingerprint, row.fingerprint) << where;
    }
}

TEST(StartupOptions, TheProgramDirectoryIsCutAtTheLastSlash) {
    // A path with no slash, or whose only slash is the first character, gives an empty directory
    // rather than "." or "/"; a null path also gives an empty string, and non-ASCII bytes before
    // the last slash are kept as they are.
    const struct {
        const char* path;
        const char* dir;
    } rows[] = {{"/opt/quillon/bin/quillonftp", "/opt/quillon/bin"},
                {"./quillonftp", "."},
                {"quillonftp", ""},
                {"/quillonftp", ""},
                {"/usr/ディレクトリ/quillonftp", "/usr/ディレクトリ"},
                {nullptr, ""}};
    for (const auto& row : rows) {
        // The null row is printed as (null) because streaming a null char pointer would not be
        // valid.
        EXPECT_EQ(programDirectoryOf(row.path), row.dir) << (row.path ? row.path : "(null)");
    }
}

TEST(SingleInstance, ASecondCopyIsRefusedWhileTheFirstHoldsTheLock) {
    TempDirectory dir;
    EXPECT_EQ(SingleInstance::mutexName(), "__MOSSLANTERN__QuillonForFTP Ⅱ");
    {
        // Both objects live in this block, so first still holds the lock when second asks for the
        // same name in the same directory.
        SingleInstance first;
        ASSERT_EQ(first.acquire(dir.path().string(), SingleInstance::mutexName()),
                  SingleInstance::kAcquired);
        SingleInstance second;
        EXPECT_EQ(second.acquire(dir.path().string(), SingleInstance::mutexName()),
                  SingleInstance::kAlreadyRunning);
    }
    SingleInstance third;  // the first is gone
    // Destroying first at the end of the block released the lock, so a new object gets kAcquired.
    EXPECT_EQ(third.acquire(dir.path().string(), SingleInstance::mutexName()),
              SingleInstance::kAcquired);
    SingleInstance nowhere;
    // An empty directory, or one that does not exist, gives kFailed rather than kAlreadyRunning.
    EXPECT_EQ(nowhere.acquire("", SingleInstance::mutexName()), SingleInstance::kFailed);
    EXPECT_EQ(nowhere.acquire((dir.path() / "missing").string(), "x"), SingleInstance::kFailed);
}

TEST(ControlChannel, PostedWordsArriveAsPrivateMessages) {
    TempDirectory dir;
    // After open, the control directory exists with owner-only permissions 0700.
    const std::string control = ControlChannel::directoryIn(dir.path().string());
    EXPECT_EQ(ControlChannel::post(control, 1226), 0);  // nobody listens yet
    ControlChannel channel;
    ASSERT_TRUE(channel.open(control));
    struct stat st;
    ASSERT_EQ(::stat(control.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Each word maps to its own number; messageOfWord is case-sensitive, so "OPEN" gives 0, the
    // same value readMessage returns when there is no message.
    const struct {
        const char* word;
        int message;
    } rows[] = {{"close", 1225}, {"open", 1226}, {"close-gate", 1227}, {"select", 1228}};
    for (const auto& row : rows) {
        const int message = ControlChannel::messageOfWord(row.word);
        EXPECT_EQ(message, row.message) << row.word;
        // With one channel open, post reports 1 delivery, and readMessage returns each word's
        // number in the order it was sent.
        ASSERT_EQ(ControlChannel::post(control, message), 1) << row.word;
        EXPECT_EQ(channel.readMessage(), row.message) << row.word;
    }
    EXPECT_EQ(ControlChannel::messageOfWord("OPEN"), 0);
    EXPECT_EQ(channel.readMessage(), 0);  // nothing waits
}

TEST(ControlChannel, MalformedAndForeignDatagramsAreIgnored) {
    TempDirectory dir;
    const std::string control = ControlChannel::directoryIn(dir.path().string());
    ControlChannel channel;
    ASSERT_TRUE(channel.open(control));
    // Datagrams go straight to the channel's socket without post. readMessage gives 0 for numbers
    // outside the accepted range, trailing or non-digit characters, the open announcement text, a
    // 200-character text and an empty datagram.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, channel.getPath().c_str());
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const std::string longText(200, '1');
    for (const std::string& text :
         {std::string("1224"), std::string("1229"), std::string("1226x"), std::string("abc"),
          std::string("QUILLONOPEN 1 0"), longText, std::string("")}) {
        ASSERT_EQ(::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address),
                  static_cast<ssize_t>(text.size()));
        // Only the first 20 characters are shown, so the long text does not flood the failure
        // message.
        EXPECT_EQ(channel.readMessage(), 0) << "\"" << text.substr(0, 20) << "\"";
    }
    ::close(s);
}

TEST(ControlChannel, TheOpenAnnouncementReachesEverySocketOfTheDirectory) {
    TempDirectory dir;
    const std::string control = ControlChannel::directoryIn(dir.path().string());
    ControlChannel own;
    ASSERT_TRUE(own.open(control));
    // A sibling program listening in the same directory.
    const std::string siblingPath = control + "/sibling.sock";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, siblingPath.c_str());
    // Non-blocking, so a missing announcement makes recv fail at once instead of hanging the test.
    const int sibling = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::bind(sibling, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Two sockets are bound in the directory, yet the count is 1: the sibling receives the
    // announcement, and the channel's own readMessage still gives 0.
    EXPECT_EQ(ControlChannel::broadcastOpen(control, 1), 1);
    // The buffer starts zeroed and one byte is kept free, so the received text ends with a
    // terminator for EXPECT_STREQ.
    char buffer[64] = {};
    const ssize_t n = ::recv(sibling, buffer, sizeof buffer - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buffer, "QUILLONOPEN 1 0");
    EXPECT_EQ(own.readMessage(), 0);  // the gateway does not act on it
    ::close(sibling);
    // A directory that does not exist reaches nobody and gives 0.
    EXPECT_EQ(ControlChannel::broadcastOpen(control + "/missing", 1), 0);
}

// A variable the user did not set is there while the object says so and
// gone afterwards, also for a program started then; one the user set is
// never touched.
TEST(TemporaryEnvironment, SetsOnlyWhatTheUserLeftUnsetAndTakesItBack) {
    const char* name = "QUILLON_TEMPORARY_ENVIRONMENT_TEST";
    // The shell expands ${NAME+x} to x only when the variable is set, even to an empty value, and
    // the child then exits 1; childSees is true exactly when a process started by std::system
    // inherits the variable.
    const auto childSees = [name] {
        const std::string command =
            std::string("exit $([ -z \"${") + name + "+x}\" ] && echo 0 || echo 1)";
        return WEXITSTATUS(std::system(command.c_str())) == 1;
    };
    ::unsetenv(name);
    {
        TemporaryEnvironment temporary(name, "1");
        EXPECT_TRUE(temporary.isSetHere());
        ASSERT_NE(std::getenv(name), nullptr);
        EXPECT_STREQ(std::getenv(name), "1");
        // restore must unset the variable for child processes too, checked by childSees, not only
        // for getenv in this process.
        temporary.restore();
        EXPECT_EQ(std::getenv(name), nullptr);
        EXPECT_FALSE(childSees());
        temporary.restore();  // twice is harmless
        EXPECT_EQ(std::getenv(name), nullptr);
    }
    { TemporaryEnvironment temporary(name, "1"); }
    EXPECT_EQ(std::getenv(name), nullptr);  // the destructor takes it back too

    ::setenv(name, "users", 1);
    {
        // A value the user set beforehand is neither replaced nor removed at destruction, and
        // isSetHere reports that this object did not set it.
        TemporaryEnvironment temporary(name, "1");
        EXPECT_FALSE(temporary.isSetHere());
        EXPECT_STREQ(std::getenv(name), "users");
    }
    EXPECT_STREQ(std::getenv(name), "users");
    EXPECT_TRUE(childSees());
    ::unsetenv(name);
}

}  // namespace
