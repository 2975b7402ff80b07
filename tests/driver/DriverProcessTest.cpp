// quillon-driver as a program: two accounts, a console on each, signals,
// a second driver on the same sockets, reloading the configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DriverProcessFixture.h"

namespace fs = std::filesystem;

class DriverProcessTest : public ::testing::Test {
protected:
    // Two accounts that list each other; aliceContacts replaces alice's list, so a test can change
    // it.
    std::string config(const std::string& aliceContacts = "bob") const {
        return "[alice]\nsocket = alice.sock\ncontacts = " + aliceContacts +
               "\n[bob]\nsocket = bob.sock\ncontacts = alice\n";
    }
    // Absolute paths under dir for the relative socket names used in config.
    std::string sock(const char* handle) const { return dir.path + "/" + handle + ".sock"; }

    driverprocess::TempDir dir;
};

TEST_F(DriverProcessTest, TwoConsolesOpenAStreamWriteReadAndCloseIt) {
    // start is given both socket paths; if it fails, the driver's log is printed.
    DriverProcess driver(dir.path, config());
    ASSERT_TRUE(driver.start({sock("alice"), sock("bob")})) << driver.log();

    // bob attaches and creates X first, so X is already connectable when alice asks for it.
    ConsoleProcess bob;
    bob.start(sock("bob"));
    ASSERT_TRUE(bob.expect("ATTACH 0")) << bob.transcript();
    bob.send("CREATE APPLICATION X");
    ASSERT_TRUE(bob.expect("-> CREATE APPLICATION X")) << bob.transcript();

    ConsoleProcess alice;
    alice.start(sock("alice"));
    ASSERT_TRUE(alice.expect("ATTACH 0"));
    alice.send("SEARCH FRIENDS");
    EXPECT_TRUE(alice.expect("-> USERS bob")) << alice.transcript();
    alice.send("CREATE APPLICATION X");
    alice.send("GET APPLICATION X CONNECTABLE");
    EXPECT_TRUE(alice.expect("-> APPLICATION X CONNECTABLE bob")) << alice.transcript();
    alice.send("ALTER APPLICATION X CONNECT bob");
    EXPECT_TRUE(alice.expect("-> APPLICATION X STREAMS bob:1")) << alice.transcript();
    EXPECT_TRUE(bob.expect("-> APPLICATION X STREAMS alice:1")) << bob.transcript();

    // "hello there" is 11 bytes, hence =11 on alice's SENDING and bob's RECEIVED lines; after bob
    // reads it, alice's SENDING line lists no stream.
    alice.send("ALTER APPLICATION X WRITE bob:1 hello there");
    EXPECT_TRUE(alice.expect("-> APPLICATION X SENDING bob:1=11")) << alice.transcript();
    EXPECT_TRUE(bob.expect("-> APPLICATION X RECEIVED alice:1=11")) << bob.transcript();
    bob.send("ALTER APPLICATION X READ alice:1");
    EXPECT_TRUE(bob.expect("-> ALTER APPLICATION X READ alice:1 hello there")) << bob.transcript();
    EXPECT_TRUE(alice.expect("-> APPLICATION X SENDING")) << alice.transcript();

    // Disconnecting empties the stream list on both sides.
    alice.send("ALTER APPLICATION X DISCONNECT bob:1");
    EXPECT_TRUE(alice.expect("-> APPLICATION X STREAMS")) << alice.transcript();
    EXPECT_TRUE(bob.expect("-> APPLICATION X STREAMS")) << bob.transcript();

    alice.closeInput();
    EXPECT_EQ(alice.wait(), 0);
    // Closing a console's input ends it with code 0 and detaches it. The log numbers clients
    // across the whole driver: bob, attached first, is client 1 and alice is client 2.
    EXPECT_TRUE(driver.waitForLog("alice: client 2 detached")) << driver.log();
    const std::string log = driver.log();
    EXPECT_NE(log.find("bob: client 1 attached"), std::string::npos) << log;
    EXPECT_NE(log.find("stream opened: X, alice (bob:1) - bob (alice:1)"), std::string::npos);
    EXPECT_NE(log.find("stream closed (disconnect by alice)"), std::string::npos);
}

TEST_F(DriverProcessTest, ConsolePrintsThePathOfEachNewlyListedStreamOnce) {
    DriverProcess driver(dir.path, config());
    ASSERT_TRUE(driver.start({sock("alice"), sock("bob")})) << driver.log();
    ConsoleProcess bob;
    bob.start(sock("bob"));
    ASSERT_TRUE(bob.expect("ATTACH 0")) << bob.transcript();
    bob.send("CREATE APPLICATION X");
    ASSERT_TRUE(bob.expect("-> CREATE APPLICATION X")) << bob.transcript();
    ConsoleProcess alice;
    alice.start(sock("alice"));
    ASSERT_TRUE(alice.expect("ATTACH 0"));
    alice.send("CREATE APPLICATION X");

    // Each console answers a newly listed stream with one PATH line; here both ends are within
    // this driver.
    alice.send("ALTER APPLICATION X CONNECT bob");
    EXPECT_TRUE(alice.expect("-> APPLICATION X STREAMS bob:1")) << alice.transcript();
    EXPECT_TRUE(alice.expect("-> APPLICATION X PATH bob:1 within this driver"))
        << alice.transcript();
    EXPECT_TRUE(bob.expect("-> APPLICATION X STREAMS alice:1")) << bob.transcript();
    EXPECT_TRUE(bob.expect("-> APPLICATION X PATH alice:1 within this driver")) << bob.transcript();

    // A longer list: only the new stream is asked about.
    alice.send("ALTER APPLICATION X CONNECT bob");
    // Stream numbers keep growing: the next connect gives bob:2, and the one after that gives
    // bob:3 even though bob:1 was closed.
    EXPECT_TRUE(alice.expect("-> APPLICATION X STREAMS bob:1 bob:2")) << alice.transcript();
    EXPECT_TRUE(alice.expect("-> APPLICATION X PATH bob:2 within this driver"))
        << alice.transcript();
    // A shorter one asks nothing.
    alice.send("ALTER APPLICATION X DISCONNECT bob:1");
    EXPECT_TRUE(alice.expect("-> APPLICATION X STREAMS bob:2")) << alice.transcript();
    // The input ends right after a command that lists a new stream: the
    // console still prints that stream's path before it ends.
    alice.send("ALTER APPLICATION X CONNECT bob");
    // Closing input straight after the last connect checks that the console still asks for bob:3's
    // path before it exits.
    alice.closeInput();
    EXPECT_EQ(alice.wait(), 0);
    // Drains the remaining output into seen, so the counts cover the whole transcript.
    while (alice.nextLine()) {
    }
    const std::vector<std::string>& seen = alice.seen;
    auto count = [&seen](const std::string& line) {
        return std::count(seen.begin(), seen.end(), line);
    };
    // Each PATH line appears exactly once, so repeated or shorter lists never ask again; rfind at
    // position 0 checks that no line starts with "-> ERROR".
    EXPECT_EQ(count("-> APPLICATION X STREAMS bob:2 bob:3"), 1) << alice.transcript();
    EXPECT_EQ(count("-> APPLICATION X PATH bob:3 within this driver"), 1) << alice.transcript();
    EXPECT_EQ(count("-> APPLICATION X PATH bob:1 within this driver"), 1) << alice.transcript();
    EXPECT_EQ(count("-> APPLICATION X PATH bob:2 within this driver"), 1) << alice.transcript();
    for (const std::string& line : seen) {
        EXPECT_NE(line.rfind("-> ERROR", 0), 0u) << line;
    }
}

TEST_F(DriverProcessTest, StopsCleanlyOnTermAndIntRemovingItsSockets) {
    // Both signals must give the same clean stop: exit code 0, "stopping" in the log, both sockets
    // and the lock file gone, and the attached console ending with 0.
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        DriverProcess driver(dir.path, config());
        ASSERT_TRUE(driver.start({sock("alice"), sock("bob")})) << driver.log();
        ConsoleProcess alice;
        alice.start(sock("alice"));
        ASSERT_TRUE(alice.expect("ATTACH 0"));
        EXPECT_EQ(driver.stop(signalNumber), 0);
        EXPECT_NE(driver.log().find("stopping"), std::string::npos);
        EXPECT_FALSE(fs::exists(sock("alice")));
        EXPECT_FALSE(fs::exists(sock("bob")));
        EXPECT_FALSE(fs::exists(sock("alice") + ".lock"));
        EXPECT_EQ(alice.wait(), 0);  // the console ends with the driver
    }
}

TEST_F(DriverProcessTest, ASecondDriverOnTheSameSocketIsRefusedAndTheFirstGoesOn) {
    DriverProcess first(dir.path, config());
    ASSERT_TRUE(first.start({sock("alice"), sock("bob")}));
    fs::create_directory(dir.path + "/second");
    // The second driver runs in its own directory but names alice's socket by its absolute path,
    // so both drivers claim the same socket.
    DriverProcess second(dir.path + "/second",
                         "[alice]\nsocket = " + sock("alice") + "\ncontacts = bob\n");
    EXPECT_FALSE(second.start({sock("alice")}));
    // stop returns the exit code, 1 for the refused driver; the first driver still accepts a
    // console afterwards.
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(second.log().find("is already served by another quillon-driver"), std::string::npos)
        << second.log();
    ConsoleProcess alice;
    alice.start(sock("alice"));
    EXPECT_TRUE(alice.expect("ATTACH 0"));
}

TEST_F(DriverProcessTest, ReloadAnnouncesANewContactAndDropsARemovedAccount) {
    DriverProcess driver(dir.path, config());
    ASSERT_TRUE(driver.start({sock("alice"), sock("bob")}));
    ConsoleProcess alice;
    alice.start(sock("alice"));
    ASSERT_TRUE(alice.expect("ATTACH 0"));
    ConsoleProcess bob;
    bob.start(sock("bob"));
    ASSERT_TRUE(bob.expect("ATTACH 0"));
    ASSERT_TRUE(alice.expect("-> USER bob ONLINESTATUS ONLINE"));

    // The new config drops bob and adds dave, and SIGHUP makes the driver reload it. alice sees
    // bob go offline and dave appear, bob's console is closed with code 0, and bob's socket is
    // removed.
    driver.writeConfig("[alice]\nsocket = alice.sock\ncontacts = bob, dave\n");
    driver.signal(SIGHUP);
    EXPECT_TRUE(alice.expect("-> USER bob ONLINESTATUS OFFLINE")) << alice.transcript();
    EXPECT_TRUE(alice.expect("-> USER dave BUDDYSTATUS 3")) << alice.transcript();
    EXPECT_EQ(bob.wait(), 0);  // its account is gone: the driver closed it
    EXPECT_TRUE(driver.waitForLog("bob: account removed"));
    EXPECT_FALSE(fs::exists(sock("bob")));
}

TEST_F(DriverProcessTest, BadUseEndsWithAClearMessage) {
    // An account without a socket line stops the driver from starting; it exits 1 and the message
    // names the account.
    DriverProcess broken(dir.path, "[alice]\ncontacts = bob\n");
    EXPECT_FALSE(broken.start({sock("alice")}));
    EXPECT_EQ(broken.stop(), 1);
    EXPECT_NE(broken.log().find("alice: no socket path"), std::string::npos) << broken.log();

    ConsoleProcess lost;
    const std::string errors = dir.path + "/console.err";
    // A console on a socket nobody serves exits 1; its stderr goes to errors so the message can be
    // checked.
    lost.start(dir.path + "/nobody.sock", errors);
    EXPECT_EQ(lost.wait(), 1);
    EXPECT_NE(driverprocess::readFile(errors).find("cannot reach"), std::string::npos);
}
