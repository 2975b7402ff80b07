// A Client's gate with real sockets: the listener, the hand-over of each
// accepted connection to a stream's control socket (whose worker runs), the
// stream requests, the time-outs (on the hand-moved clock) and the gate's
// end. The driver is the recording link: the test plays its STREAMS lists.

#include "tunnel/SessionGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "TunnelTestSupport.h"
#include "tunnel/XR_SKYPEAPPLICATION.h"

namespace {

using namespace tunneltest;

constexpr const char* kApp = "QuillonForFtp2000";
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr auto kPollPause = std::chrono::milliseconds(5);
constexpr int kEndWaitMs = 5000;
const std::string kConnectBob = "ALTER APPLICATION QuillonForFtp2000 CONNECT bob";
const std::string kRequestLine = "2 GATE: bob へ追加のSTREAMを要求しました";

// The gate listens on a port of the system's choice, or on `port`.
class AnyPortSettings : public CPropaty {
public:
    int port = 0;
    int getClientListenPort(int) override { return port; }
};

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

// True when the other end has closed `fd` (end of file or reset) within
// kEndWaitMs; any byte that arrives first makes it false.
bool seesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kEndWaitMs) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// True when nothing arrives on `fd` and it stays open for a short while.
bool staysOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
}

class GateTest : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        auto own = std::make_unique<AnyPortSettings>();
        listenSettings = own.get();
        settings = std::move(own);
        settings->setAppMode(1);
        XR_SKYPEMODEL::getInstance()->notifyUsers("bob, carol");  // bob is selected
        app.setIndex(0);
        app.setApplicationName(kApp);
        transport.commands.clear();
    }
    void TearDown() override {
        app.closeAllStreams();
        for (int fd : clients) {
            ::close(fd);
        }
        LinkFixture::TearDown();
    }

    SessionGate& gate() { return app.getGate(); }
    // A local FTP client connecting to the gate (the handshake completes in
    // the listener's backlog, before the gate accepts).
    int connectClient() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(gate().getListenPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        clients.push_back(fd);
        return fd;
    }
    XR_SKYPESTREAM* stream(const std::string& key) {
        for (size_t i = 0; i < app.getSlotCount(); ++i) {
            XR_SKYPESTREAM* s = app.getStream(i);
            if (s != nullptr &&
                std::string(s->getPeerUser()) + ":" + std::to_string(s->getStreamId()) == key) {
                return s;
            }
        }
        return nullptr;
    }
    XR_SOCKETTCP* control(const std::string& key) {
        XR_SKYPESTREAM* s = stream(key);
        return s != nullptr ? s->getTcpManager()->getControlSocket() : nullptr;
    }
    // The stream's worker asked the peer to connect for a client it was
    // handed (its CONNECT-REQUEST is taken off the queue).
    bool askedPeer(const std::string& key) {
        XR_SOCKETTCP* socket = control(key);
        if (socket == nullptr) {
            return false;
        }
        std::vector<uint8_t> entry(XR_QUE::kSlotBytes);
        bool asked = false;
        waitUntil([&] {
            if (socket->getToPeerQueue().dequeue(entry.data()) == 0) {
                return false;
            }
            const TunnelPacketHeader h = loadPacketHeader(entry.data());
            asked = h.kind == kKindControlMessage && h.code == kCodeConnectRequest;
            return true;
        });
        return asked;
    }
    // The peer's answer to that request, as the receive dispatch passes it.
    void peerAnswers(const std::string& key, int code) {
        stream(key)->getTcpManager()->notifyTcpConnectReply(21, code);
    }
    bool idle(const std::string& key) {
        return waitUntil([&] { return stream(key)->isAwaitingHandOver() == 1; });
    }
    int connectCommands() const {
        return static_cast<int>(
            std::count(transport.commands.begin(), transport.commands.end(), kConnectBob));
    }
    int eventCount(const Capture& capture, const std::string& line) const {
        return static_cast<int>(std::count(capture.events.begin(), capture.events.end(), line));
    }

    XR_SKYPEAPPLICATION app;
    AnyPortSettings* listenSettings = nullptr;
    std::vector<int> clients;
};

// --- which streams a Client takes -------------------------------------------------

struct AcceptRow {
    const char* what;
    std::vector<std::string> before;    // stream lists first
    std::vector<std::string> connects;  // then these stream requests
    int64_t advanceMs;                  // then this much time
    std::string line;                   // then this list
    std::vector<std::string> keys;      // the streams held afterwards
    std::vector<std::string> refused;   // the streams asked to close
};

void PrintTo(const AcceptRow& row, std::ostream* os) {
    *os << row.what;
}

class ClientAcceptance : public GateTest, public ::testing::WithParamInterface<AcceptRow> {};

TEST_P(ClientAcceptance, TakesOnlyTheStreamsItAskedFor) {
    const AcceptRow& row = GetParam();
    for (const auto& line : row.before) {
        app.application(line.c_str());
    }
    for (const auto& user : row.connects) {
        app.connect(user.c_str());
    }
    clock.advance(row.advanceMs);
    transport.commands.clear();
    app.application(row.line.c_str());
    std::vector<std::string> keys;
    for (size_t i = 0; i < app.getSlotCount(); ++i) {
        if (XR_SKYPESTREAM* s = app.getStream(i)) {
            keys.push_back(std::string(s->getPeerUser()) + ":" + std::to_string(s->getStreamId()));
        }
    }
    std::vector<std::string> refused;
    for (const auto& command : transport.commands) {
        const std::string prefix = "ALTER APPLICATION QuillonForFtp2000 DISCONNECT ";
        if (command.rfind(prefix, 0) == 0) {
            refused.push_back(command.substr(prefix.size()));
        }
    }
    EXPECT_EQ(keys, row.keys) << row.what;
    EXPECT_EQ(refused, row.refused) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientAcceptance,
    ::testing::Values(
        AcceptRow{"the first stream, as before", {}, {}, 0, "STREAMS bob:1", {"bob:1"}, {}},
        AcceptRow{"an extra stream nobody asked for",
                  {"STREAMS bob:1"}, {}, 0, "STREAMS bob:1 bob:2", {"bob:1"}, {"bob:2"}},
        AcceptRow{"an extra stream asked for",
                  {"STREAMS bob:1"}, {"bob"}, 0, "STREAMS bob:1 bob:2", {"bob:1", "bob:2"}, {}},
        AcceptRow{"one stream per request",
                  {"STREAMS bob:1"}, {"bob"}, 0, "STREAMS bob:1 bob:2 bob:3",
                  {"bob:1", "bob:2"}, {"bob:3"}},
        AcceptRow{"two requests, two streams",
                  {"STREAMS bob:1"}, {"bob", "bob"}, 0, "STREAMS bob:1 bob:2 bob:3",
                  {"bob:1", "bob:2", "bob:3"}, {}},
        AcceptRow{"a request that has expired",
                  {"STREAMS bob:1"}, {"bob"}, SessionGate::kStreamWaitMs, "STREAMS bob:1 bob:2",
                  {"bob:1"}, {"bob:2"}},
        AcceptRow{"a request to another contact",
                  {"STREAMS bob:1"}, {"carol"}, 0, "STREAMS bob:1 bob:2", {"bob:1"}, {"bob:2"}},
        AcceptRow{"the first stream uses up a request",
                  {}, {"bob"}, 0, "STREAMS bob:1 bob:2", {"bob:1"}, {"bob:2"}}),
    [](const ::testing::TestParamInfo<AcceptRow>& info) {
        return "row" + std::to_string(info.index);
    });

// --- the listener hands connections over -----------------------------------------

TEST_F(GateTest, IdleStreamTakesTheFirstConnectionANewStreamTheSecond) {
    Capture capture;
    app.application("STREAMS bob:1");
    ASSERT_EQ(gate().isListening(), 1);
    EXPECT_EQ(gate().getOwnStream(), stream("bob:1"));
    ASSERT_TRUE(idle("bob:1"));
    EXPECT_EQ(app.isControlAccepting(), 1) << "the local lamp: listening";

    const int first = connectClient();
    ASSERT_GE(first, 0);
    gate().acceptReady();
    EXPECT_TRUE(askedPeer("bob:1"));
    EXPECT_EQ(connectCommands(), 0) << "an idle stream needs no new one";
    EXPECT_EQ(gate().getPendingCount(), 0u);

    const int second = connectClient();
    ASSERT_GE(second, 0);
    gate().acceptReady();
    EXPECT_EQ(connectCommands(), 1);
    EXPECT_EQ(eventCount(capture, kRequestLine), 1);
    EXPECT_EQ(gate().getPendingCount(), 1u);
    EXPECT_TRUE(staysOpen(second)) << "accepted, waiting for its stream";

    app.application("STREAMS bob:1 bob:2");
    ASSERT_NE(stream("bob:2"), nullptr);
    EXPECT_EQ(gate().getPendingCount(), 0u);
    EXPECT_TRUE(askedPeer("bob:2"));
    EXPECT_EQ(gate().getStreamCount(), 2u);
}

// A peer that refuses extra streams (or a stream that never comes): the
// connection waits, accepted, for its stream, and is closed after the wait.
TEST_F(GateTest, AConnectionNoStreamTakesIsClosedAfterTheWait) {
    app.application("STREAMS bob:1");
    const int first = connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    const int waiting = connectClient();
    gate().acceptReady();
    ASSERT_EQ(gate().getPendingCount(), 1u);

    Capture capture;
    clock.advance(SessionGate::kStreamWaitMs - 1);
    gate().tick();
    EXPECT_EQ(gate().getPendingCount(), 1u);
    EXPECT_TRUE(staysOpen(waiting));
    clock.advance(1);
    gate().tick();
    EXPECT_EQ(gate().getPendingCount(), 0u);
    EXPECT_TRUE(seesEnd(waiting));
    EXPECT_EQ(capture.events,
              std::vector<std::string>{"2 GATE: 15秒以内にSTREAMが空かず接続を閉じました"});
    EXPECT_TRUE(staysOpen(first)) << "the running session goes on";
}

// The same wait ends well when a busy stream comes free in time.
TEST_F(GateTest, AWaitingConnectionTakesAStreamThatComesFree) {
    app.application("STREAMS bob:1");
    connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    const int waiting = connectClient();
    gate().acceptReady();
    ASSERT_EQ(gate().getPendingCount(), 1u);
    peerAnswers("bob:1", 2);  // the first session ends: the stream is idle again
    ASSERT_TRUE(idle("bob:1"));
    gate().tick();
    EXPECT_EQ(gate().getPendingCount(), 0u);
    EXPECT_TRUE(askedPeer("bob:1"));
    EXPECT_TRUE(staysOpen(waiting));
}

// A burst: nine clients connect before the gate accepts any. One stream is
// there; seven more are asked for; the ninth is beyond the bound and closed
// at once. None is left in the backlog unseen.
TEST_F(GateTest, ABurstBeyondTheBoundClosesTheExtraConnectionAtOnce) {
    app.application("STREAMS bob:1");
    std::vector<int> burst;
    for (int i = 0; i <= SessionGate::kMaxSessions; ++i) {
        burst.push_back(connectClient());
        ASSERT_GE(burst.back(), 0) << "connection " << i << " completed in the backlog";
    }
    Capture capture;
    gate().acceptReady();
    EXPECT_EQ(connectCommands(), SessionGate::kMaxSessions - 1);
    EXPECT_EQ(gate().getPendingCount(), static_cast<size_t>(SessionGate::kMaxSessions - 1));
    EXPECT_EQ(eventCount(capture, kRequestLine), SessionGate::kMaxSessions - 1);
    EXPECT_EQ(eventCount(capture, "2 GATE: 同時セッションは8件までです。新しい接続を閉じました"), 1);
    EXPECT_TRUE(seesEnd(burst.back()));

    // The streams come up; each takes the oldest waiting connection.
    std::string list = "STREAMS bob:1";
    for (int id = 2; id <= SessionGate::kMaxSessions; ++id) {
        list += " bob:" + std::to_string(id);
    }
    app.application(list.c_str());
    EXPECT_EQ(gate().getPendingCount(), 0u);
    for (int id = 1; id <= SessionGate::kMaxSessions; ++id) {
        EXPECT_TRUE(askedPeer("bob:" + std::to_string(id))) << id;
    }
    // A ninth stream is never asked for, and one that comes is refused.
    app.application((list + " bob:9").c_str());
    EXPECT_EQ(stream("bob:9"), nullptr);
}

TEST_F(GateTest, AnIdleExtraStreamIsClosedTheFirstStays) {
    app.application("STREAMS bob:1");
    connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    connectClient();
    gate().acceptReady();
    app.application("STREAMS bob:1 bob:2");
    ASSERT_TRUE(askedPeer("bob:2"));
    peerAnswers("bob:1", 2);  // both sessions end
    peerAnswers("bob:2", 2);
    ASSERT_TRUE(idle("bob:1"));
    ASSERT_TRUE(idle("bob:2"));

    Capture capture;
    transport.commands.clear();
    gate().tick();  // both idle from now on
    clock.advance(SessionGate::kIdleStreamCloseMs - 1);
    gate().tick();
    EXPECT_TRUE(transport.commands.empty());
    clock.advance(1);
    gate().tick();
    EXPECT_EQ(transport.commands,
              std::vector<std::string>{"ALTER APPLICATION QuillonForFtp2000 DISCONNECT bob:2"});
    EXPECT_EQ(capture.events,
              std::vector<std::string>{"2 GATE: 使われていないSTREAM bob:2 を閉じます"});
    clock.advance(10 * SessionGate::kIdleStreamCloseMs);
    gate().tick();
    EXPECT_EQ(transport.commands.size(), 1u) << "the gate's own stream stays";
    app.application("STREAMS bob:1");
    EXPECT_EQ(gate().getStreamCount(), 1u);
    EXPECT_EQ(gate().isListening(), 1);
}

// The extra stream goes (an old Server refuses it) before its peer answered
// for the client it was handed: that client has seen nothing and waits for
// the next stream that comes free.
TEST_F(GateTest, AStreamLostBeforeThePeerAnsweredGivesItsClientBack) {
    app.application("STREAMS bob:1");
    const int first = connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    const int second = connectClient();
    gate().acceptReady();
    app.application("STREAMS bob:1 bob:2");
    ASSERT_TRUE(askedPeer("bob:2"));

    Capture capture;
    app.application("STREAMS bob:1");  // the peer closed bob:2
    EXPECT_EQ(gate().getPendingCount(), 1u);
    EXPECT_EQ(capture.events.front(),
              "2 GATE: STREAM bob:2 が閉じたため接続は次のSTREAMを待ちます");
    EXPECT_TRUE(staysOpen(second));
    EXPECT_EQ(connectCommands(), 1) << "no second request for the same client";

    peerAnswers("bob:1", 2);
    EXPECT_TRUE(seesEnd(first));
    ASSERT_TRUE(idle("bob:1"));
    gate().tick();
    EXPECT_EQ(gate().getPendingCount(), 0u);
    EXPECT_TRUE(askedPeer("bob:1"));
    EXPECT_TRUE(staysOpen(second));
}

// Closing the gate while sessions run: no new connection, the waiting one
// closed with a line, every stream asked to close; the sessions end when
// the driver removes their streams.
TEST_F(GateTest, ClosingTheGateWithSessionsRunning) {
    app.application("STREAMS bob:1");
    const int first = connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    peerAnswers("bob:1", 1);
    const int second = connectClient();
    gate().acceptReady();
    app.application("STREAMS bob:1 bob:2");
    ASSERT_TRUE(askedPeer("bob:2"));
    peerAnswers("bob:2", 1);
    const int third = connectClient();
    gate().acceptReady();
    ASSERT_EQ(gate().getPendingCount(), 1u);
    const int port = gate().getListenPort();

    Capture capture;
    transport.commands.clear();
    app.disconnectStreams();
    EXPECT_EQ(transport.commands,
              (std::vector<std::string>{"ALTER APPLICATION QuillonForFtp2000 DISCONNECT bob:1",
                                        "ALTER APPLICATION QuillonForFtp2000 DISCONNECT bob:2"}));
    EXPECT_EQ(capture.events,
              std::vector<std::string>{"2 GATE: GATEが閉じたため待機中の接続1件を閉じました"});
    EXPECT_TRUE(seesEnd(third));
    EXPECT_EQ(gate().isListening(), 0);
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(late);
    EXPECT_TRUE(staysOpen(first)) << "running sessions end with their streams";

    app.application("STREAMS");
    EXPECT_TRUE(seesEnd(first));
    EXPECT_TRUE(seesEnd(second));
    EXPECT_EQ(gate().getStreamCount(), 0u);
}

// One stream lost mid-session: only its session ends; the other goes on.
TEST_F(GateTest, OneStreamLostEndsOnlyItsSession) {
    app.application("STREAMS bob:1");
    const int first = connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    peerAnswers("bob:1", 1);
    const int second = connectClient();
    gate().acceptReady();
    app.application("STREAMS bob:1 bob:2");
    ASSERT_TRUE(askedPeer("bob:2"));
    peerAnswers("bob:2", 1);
    ASSERT_TRUE(waitUntil([&] { return control("bob:2")->awaitsPeerConfirmation() == 0; }));

    app.application("STREAMS bob:2");  // bob:1 is gone
    EXPECT_TRUE(seesEnd(first));
    EXPECT_EQ(gate().getPendingCount(), 0u) << "a confirmed session is not given back";
    EXPECT_EQ(gate().getOwnStream(), stream("bob:2")) << "the gate keeps a stream of its own";
    // The second session still carries bytes both ways.
    ASSERT_EQ(::send(second, "NOOP\r\n", 6, MSG_NOSIGNAL), 6);
    std::vector<uint8_t> entry(XR_QUE::kSlotBytes);
    ASSERT_TRUE(waitUntil([&] { return control("bob:2")->getToPeerQueue().dequeue(entry.data()) != 0; }));
    const TunnelPacketHeader h = loadPacketHeader(entry.data());
    EXPECT_EQ(h.kind, kKindControlData);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.data()) + kPacketHeaderBytes, h.dataLength),
              "NOOP\r\n");
    EXPECT_EQ(gate().isListening(), 1);
}

// The driver lost: every stream is cancelled, every session ends, and the
// gate no longer listens.
TEST_F(GateTest, TheDriverLostEndsEverySession) {
    app.application("STREAMS bob:1");
    const int first = connectClient();
    gate().acceptReady();
    ASSERT_TRUE(askedPeer("bob:1"));
    const int second = connectClient();
    gate().acceptReady();
    ASSERT_EQ(gate().getPendingCount(), 1u);
    app.closeAllStreams();
    EXPECT_TRUE(seesEnd(first));
    EXPECT_TRUE(seesEnd(second));
    EXPECT_EQ(gate().isListening(), 0);
    EXPECT_EQ(gate().getRequestCount(), 0u);
}

// The gate's port is held by another program: the gate says so (for the
// status line), its stream does not count as listening (the lamp stays
// off), and a later try listens once the port is free.
TEST_F(GateTest, APortInUseIsReportedAndTriedAgain) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof at;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length);
    listenSettings->port = ntohs(at.sin_port);

    app.application("STREAMS bob:1");
    int port = 0;
    EXPECT_EQ(gate().getListenError(&port), EADDRINUSE);
    EXPECT_EQ(port, listenSettings->port);
    ASSERT_TRUE(idle("bob:1"));
    EXPECT_EQ(app.isControlAccepting(), 0) << "the local lamp stays off";
    EXPECT_EQ(gate().retryListen(), 0);

    ::close(holder);
    EXPECT_EQ(gate().retryListen(), 1);
    EXPECT_EQ(gate().getListenError(nullptr), 0);
    EXPECT_EQ(gate().getListenPort(), listenSettings->port);
    EXPECT_EQ(app.isControlAccepting(), 1);
    const int client = connectClient();
    ASSERT_GE(client, 0);
    gate().acceptReady();
    EXPECT_TRUE(askedPeer("bob:1"));
}

}  // namespace
