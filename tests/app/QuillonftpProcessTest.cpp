// quillonftp as a program: started offscreen against a real quillon-driver,
// driven through its control socket, observed through its "-D583" traces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bounds every waitUntil; polled at kPollPeriod, a 20 s limit allows about 400 checks.
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr auto kPollPeriod = std::chrono::milliseconds(50);  // polling another process's output

// Returns the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back before
// the socket is closed.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// pid becomes -1 once exitCode has reaped the child; out and err are the files its stdout and
// stderr are written to.
struct Child {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

class QuillonftpProcessTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's, so each test gets its own fresh directory under /tmp.
    void SetUp() override {
        char pattern[] = "/tmp/qftp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // WNOHANG returning 0 means the child still runs; such children are killed and reaped, and
        // those already reaped (pid -1) are skipped.
        for (Child& c : children) {
            if (c.pid > 0 && ::waitpid(c.pid, nullptr, WNOHANG) == 0) {
                ::kill(c.pid, SIGKILL);
                ::waitpid(c.pid, nullptr, 0);
            }
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Runs argv[0] as a path with posix_spawn (no PATH search), with stdout and stderr truncated
    // into name.out and name.err under root, and an environment made only of env plus PATH; the
    // returned reference stays valid because children is a deque.
    Child& spawn(const std::string& name, std::vector<std::string> args,
                 std::vector<std::string> env) {
        Child child;
        child.out = root / (name + ".out");
        child.err = root / (name + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        env.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int rc =
            posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // EXPECT rather than ASSERT, so a failed spawn is still recorded and TearDown sees its
        // pid.
        EXPECT_EQ(rc, 0) << argv[0];
        children.push_back(child);
        return children.back();
    }

    // Two accounts, alice and bob, each list the other as a contact; the existence of bob's socket
    // file is taken as the sign that the driver is ready.
    void startDriver() {
        const std::string config = (root / "driver.ini").string();
        std::ofstream(config) << "[alice]\nsocket=" << (root / "alice.sock").string()
                              << "\ncontacts=bob\n[bob]\nsocket=" << (root / "bob.sock").string()
                              << "\ncontacts=alice\n";
        spawn("driver", {QUILLON_DRIVER_PATH, "--config", config}, {});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "bob.sock"); })) << "driver";
    }

    // A gateway of its own directory (settings), runtime directory (lock,
    // control socket) and driver account.
    // systemKeys: more lines of its [SYSTEM] section; environment: more
    // variables of its environment (the locale).
    Child& startGateway(const std::string& account, int mode, bool debug = true,
                        const std::string& systemKeys = "",
                        const std::vector<std::string>& environment = {}) {
        const fs::path dir = root / account;
        const fs::path runtime = root / ("run-" + account);
        fs::create_directories(dir);
        fs::create_directories(runtime);
        // The runtime directory is made owner-only, replacing whatever mode it was created with.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // APPMODE takes mode (0 starts a server, 1 a client, as the "UI mode" checks show),
        // systemKeys are appended to [SYSTEM], and each start gets a freshly picked client listen
        // port.
        std::ofstream(dir / "QuillonForFTP.ini")
            << "[SYSTEM]\nAPPMODE=" << mode << "\nENABLEUSER=1\n"
            << systemKeys << "[CLIENT]\nLISTENPORT=" << freePort() << "\n";
        // The gateway runs through a symlink inside the account's directory, the one holding its
        // settings; a later start of the same account reuses the link.
        if (!fs::exists(dir / "quillonftp")) {
            fs::create_symlink(QUILLONFTP_PATH, dir / "quillonftp");
        }
        std::vector<std::string> args = {(dir / "quillonftp").string()};
        if (debug) {
            args.push_back("-D583");
        }
        std::vector<std::string> env = gatewayEnv(account);
        env.insert(env.end(), environment.begin(), environment.end());
        // The child count in the name gives a repeated start of the same account its own output
        // files.
        return spawn(account + std::to_string(children.size()), args, env);
    }
    // Points the runtime directory and driver socket at the account's own paths, and runs Qt
    // offscreen.
    std::vector<std::string> gatewayEnv(const std::string& account) {
        return {"XDG_RUNTIME_DIR=" + (root / ("run-" + account)).string(),
                "QUILLON_DRIVER=" + (root / (account + ".sock")).string(),
                "QT_QPA_PLATFORM=offscreen"};
    }
    // Runs a one-shot "--post word" with the account's environment and returns its exit code.
    int post(const std::string& account, const std::string& word) {
        Child& c = spawn("post-" + word + std::to_string(children.size()),
                         {QUILLONFTP_PATH, "--post", word}, gatewayEnv(account));
        return exitCode(c);
    }

    template <typename Predicate>
    bool waitUntil(Predicate done) {
        const auto end = std::chrono::steady_clock::now() + kWaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(kPollPeriod);
        }
        return true;
    }
    bool waitForOutput(const Child& c, const std::string& text) {
        return waitUntil([&] { return readFile(c.out).find(text) != std::string::npos; });
    }
    // Returns -1 when the child is still running at the limit or waitpid fails, -2 when a signal
    // ended it, and otherwise its exit status; reaping sets pid to -1 so TearDown leaves it alone.
    int exitCode(Child& c) {
        int status = 0;
        pid_t done = 0;
        waitUntil([&] {
            done = ::waitpid(c.pid, &status, WNOHANG);
            return done != 0;
        });
        if (done != c.pid) {
            return -1;
        }
        c.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    fs::path root;
    std::deque<Child> children;  // a deque: references stay valid as children are added
};

TEST_F(QuillonftpProcessTest, PostOpenOnAClientOpensTheGateOnBothSides) {
    startDriver();
    Child& server = startGateway("bob", 0);
    Child& client = startGateway("alice", 1);
    ASSERT_TRUE(waitForOutput(client, "UI user: bob green\n")) << readFile(client.out);
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the debug banner.
    EXPECT_EQ(readFile(client.out).rfind("********** Start VantryOne DEBUG MODE  *******\n", 0),
              0u);
    EXPECT_NE(readFile(client.out).find("UI mode: client\n"), std::string::npos);
    EXPECT_NE(readFile(server.out).find("UI mode: server\n"), std::string::npos);

    // "open" posted to the client must show the gate open on both sides, and "close-gate" must
    // close it on both sides, before "close" ends each gateway with status 0.
    ASSERT_EQ(post("alice", "open"), 0);
    EXPECT_TRUE(waitForOutput(client, "UI gate: open\n"));
    EXPECT_TRUE(waitForOutput(client, "●<-broadcastMessage() to WindowOf ret=1\n"));
    EXPECT_TRUE(waitForOutput(server, "UI gate: open\n"));
    EXPECT_TRUE(waitForOutput(client, "UI lamps: local L green, peer P black\n"));

    ASSERT_EQ(post("alice", "close-gate"), 0);
    EXPECT_TRUE(waitForOutput(client, "UI gate: closed\n"));
    EXPECT_TRUE(waitForOutput(server, "UI gate: closed\n"));

    ASSERT_EQ(post("alice", "close"), 0);
    ASSERT_EQ(post("bob", "close"), 0);
    EXPECT_EQ(exitCode(client), 0);
    EXPECT_EQ(exitCode(server), 0);
}

TEST_F(QuillonftpProcessTest, ASecondStartIsRefusedAndTheFirstGoesOn) {
    startDriver();
    Child& first = startGateway("alice", 1);
    ASSERT_TRUE(waitForOutput(first, "UI mode: client\n"));
    Child& second = startGateway("alice", 1);
    // The second start of the same account must exit with 1 and print the refusal on stderr, while
    // the first keeps running until it is closed.
    EXPECT_EQ(exitCode(second), 1);
    EXPECT_NE(readFile(second.err).find("     既に起動されています.     "), std::string::npos);
    ASSERT_EQ(post("alice", "close"), 0);
    EXPECT_EQ(exitCode(first), 0);
}

TEST_F(QuillonftpProcessTest, TheLocaleOrTheSettingsChooseTheWindowsLanguage) {
    startDriver();
    const struct {
        const char* systemKeys;
        std::vector<std::string> environment;
        const char* language;
        const char* status;
        const char* refusal;  // what a second start says
    } rows[] = {
        {"",
         {"LANG=en_US.UTF-8"},
         "en",
         "The gate is closed",
         "QuillonForFTP Ⅱ is already running."},
        {"", {"LANG=de_DE.UTF-8", "LANGUAGE=de:en"}, "en", "The gate is closed", nullptr},
        {"", {"LANG=ja_JP.UTF-8"}, "ja", "Gateは閉じています", "     既に起動されています.     "},
        {"", {"LANG=C.UTF-8", "LANGUAGE=en"}, "ja", "Gateは閉じています", nullptr},
        {"LANGUAGE=ja\n", {"LANG=en_US.UTF-8"}, "ja", "Gateは閉じています", nullptr},
        {"LANGUAGE=en\n", {"LC_ALL=C"}, "en", "The gate is closed", nullptr},
    };
    for (const auto& row : rows) {
        // Labels each failure with the row's settings keys and its first environment variable.
        const std::string shown = std::string(row.systemKeys) + " " + row.environment[0];
        Child& gateway = startGateway("bob", 0, true, row.systemKeys, row.environment);
        EXPECT_TRUE(waitForOutput(gateway, std::string("Language=") + row.language + "\n"))
            << shown << "\n"
            << readFile(gateway.out);
        EXPECT_TRUE(waitForOutput(gateway, std::string("UI status: ") + row.status + "\n"))
            << shown << "\n"
            << readFile(gateway.out);
        if (row.refusal != nullptr) {
            Child& second = startGateway("bob", 0, true, row.systemKeys, row.environment);
            EXPECT_EQ(exitCode(second), 1) << shown;
            EXPECT_NE(readFile(second.err).find(row.refusal), std::string::npos)
                << shown << "\n"
                << readFile(second.err);
        }
        // Each row's gateway is closed before the next row starts bob again.
        ASSERT_EQ(post("bob", "close"), 0) << shown;
        EXPECT_EQ(exitCode(gateway), 0) << shown;
    }
}

TEST_F(QuillonftpProcessTest, WithoutDebugModeNothingIsTracedAndTermEndsItCleanly) {
    startDriver();
    // Started without -D583, it must leave stdout empty and exit 0 on SIGTERM; the control socket
    // file shows that it is running.
    Child& gateway = startGateway("bob", 0, false);
    // Its control socket answers once it runs.
    ASSERT_TRUE(waitUntil(
        [&] { return fs::exists(root / "run-bob" / "quillon-control" / "quillonftp.sock"); }));
    ::kill(gateway.pid, SIGTERM);
    EXPECT_EQ(exitCode(gateway), 0);
    EXPECT_EQ(readFile(gateway.out), "");
}

TEST_F(QuillonftpProcessTest, PostWithoutARunningGatewaySaysSo) {
    // Only the runtime directory exists, with no driver or gateway: the post exits 1 and says so,
    // and a misspelt word exits 2.
    fs::create_directories(root / "run-alice");
    fs::permissions(root / "run-alice", fs::perms::owner_all, fs::perm_options::replace);
    Child& c = spawn("post", {QUILLONFTP_PATH, "--post", "open"}, gatewayEnv("alice"));
    EXPECT_EQ(exitCode(c), 1);
    EXPECT_NE(readFile(c.err).find("no running gateway"), std::string::npos) << readFile(c.err);
    Child& bad = spawn("bad", {QUILLONFTP_PATH, "--post", "opne"}, gatewayEnv("alice"));
    EXPECT_EQ(exitCode(bad), 2);
}

}  // namespace
