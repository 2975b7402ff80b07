/*
 * Exercises XR_SOCKETTCP over real loopback TCP connections. It covers the receive and send
 * helpers, client set-up and connect, the listener and hand-over set-ups, and the worker thread
 * that relays bytes between one TCP connection and two packet queues. Each test drives the socket
 * from outside with tcptest helpers and judges it by return values, connect and reply states, the
 * packets on the to-peer queue and the captured trace lines. Fixtures start a worker in SetUp and
 * stop it with close in TearDown before releasing their own client descriptors.
 */
#include "tcp/XR_SOCKETTCP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "TcpTestSupport.h"
#include "platform/ProcessFlags.h"

namespace {

using namespace tcptest;

// Tunnel port given to every set-up. The worker stamps it on each packet header it queues and in
// many trace lines, so headers and expected traces are compared against it.
constexpr int kTunnelPort = 21;

// Builds an expected trace line from one int, such as the port or an error in use. For example,
// lineFor("connect Error : %d\n", ECONNREFUSED) gives the line a refused connect should trace.
// snprintf cuts output at 255 characters.
std::string lineFor(const char* format, int value) {
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A socket under test, declared after the trace capture so that it (and its
// worker) is gone before the capture is.
class SocketTest : public ::testing::Test {
protected:
    TraceCapture traces;
    XR_SOCKETTCP socket;
};

// A control listener on a free port whose worker runs, and a way to take the
// next client up to its confirmed relay.
class ListenerTest : public SocketTest {
protected:
    // Binds a control listener on a fresh port, starts the worker and waits for kAccepting. This
    // way every ListenerTest body begins with a worker that is already accepting.
    void SetUp() override {
        listenPort = freePort();
        // The two-argument form takes the tunnel port first and the listening port second; 1 means
        // the listener is up.
        ASSERT_EQ(socket.createServerSocket(kTunnelPort, listenPort), 1);
        socket.startThread();
        ASSERT_EQ(socket.isRunning(), 1);
        ASSERT_TRUE(
            waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    }
    // The socket is closed first, which stops the worker; only after that are the test's own
    // client ends released.
    void TearDown() override {
        socket.close();
        for (int fd : clients) {
            ::close(fd);
        }
    }
    // Connects a client and waits for its CONNECT-REQUEST.
    int connectAndExpectRequest() {
        const int fd = connectTo(listenPort);
        EXPECT_GE(fd, 0);
        // Keeping the descriptor lets TearDown close it even when an expectation fails. A test
        // that closes a client itself must pop it from this list.
        clients.push_back(fd);
        // For each accepted client, the first packet the worker queues to the peer is a connect
        // request with no payload. It then waits for setReplyOk or setReplyNg.
        auto request = waitEntry(socket.getToPeerQueue());
        EXPECT_TRUE(request.has_value());
        if (request) {
            EXPECT_EQ(request->header.kind, kKindControlMessage);
            EXPECT_EQ(request->header.code, kCodeConnectRequest);
            EXPECT_EQ(request->header.port, kTunnelPort);
            EXPECT_EQ(request->header.dataLength, 0);
        }
        return fd;
    }
    // The worker writes this trace once the reply was OK and relaying begins. Waiting for it keeps
    // queued data from reaching a worker that is not yet relaying.
    void waitRelaying() {
        ASSERT_TRUE(waitUntil([&] {
            return traces.has(lineFor("thread:Server port=%d start tcp rcv-send\n", kTunnelPort));
        }));
    }
    int listenPort = 0;
    std::vector<int> clients;
};

// Calls receiveData directly on a connected non-blocking client. recvLength holds the read size on
// entry and the outcome on return: -1 with result 1 when nothing waits, the byte count when data
// came, and 0 with result 0 once the peer closed.
TEST_F(SocketTest, ReceiveDataReportsNothingWaitingDataAndTheEnd) {
    Listener server;
    ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    socket.setNonBlocking();

    // recvLength must be set again before each call because receiveData overwrites it with its
    // outcome.
    socket.recvLength = XR_SOCKETTCP::kTcpReadBytes;
    EXPECT_EQ(socket.receiveData(), 1);
    EXPECT_EQ(socket.recvLength, -1);

    sendAll(peer, "abc");
    // Loopback delivery is not immediate, so the read is retried until it yields bytes instead of
    // -1.
    ASSERT_TRUE(waitUntil([&] {
        socket.recvLength = XR_SOCKETTCP::kTcpReadBytes;
        return socket.receiveData() == 1 && socket.recvLength != -1;
    }));
    EXPECT_EQ(socket.recvLength, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(socket.recvBuffer), 3), "abc");

    ::close(peer);
    int result = 1;
    ASSERT_TRUE(waitUntil([&] {
        socket.recvLength = XR_SOCKETTCP::kTcpReadBytes;
        result = socket.receiveData();
        return result == 0;
    }));
    EXPECT_EQ(socket.recvLength, 0);
    // The end of stream is traced with a zero count.
    EXPECT_TRUE(traces.has("Thread:recv Error : 0x0,n=0\n"));
}

// A sendLength of 0 succeeds without writing. A 20000-byte buffer is written in one call and
// arrives intact. After the peer's close, a send fails with 0, and its error is kept for
// getLastError and traced.
TEST_F(SocketTest, SendDataWritesEverythingAndReportsABrokenConnection) {
    Listener server;
    ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    const int peer = server.accept();
    ASSERT_GE(peer, 0);

    socket.sendLength = 0;
    EXPECT_EQ(socket.sendData(), 1);
    std::string pattern;
    // Each byte is i*7 truncated to char, so a lost or reordered byte changes the comparison. The
    // 20000 bytes are copied into sendBuffer as one block.
    for (int i = 0; i < 20000; ++i) {
        pattern += static_cast<char>(i * 7);
    }
    std::memcpy(socket.sendBuffer, pattern.data(), pattern.size());
    socket.sendLength = static_cast<int>(pattern.size());
    EXPECT_EQ(socket.sendData(), 1);
    EXPECT_EQ(readBytes(peer, pattern.size()), pattern);

    ::close(peer);
    socket.sendLength = 100;
    // The first sends after the peer's close can still succeed locally; only a later one meets the
    // reset, hence the retry.
    ASSERT_TRUE(waitUntil([&] { return socket.sendData() == 0; }));
    const int error = socket.getLastError();
    // Which of the two errors appears depends on when the peer's reset arrives.
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << "error " << error;
    EXPECT_TRUE(traces.has(lineFor("Thread:send Error : %d\n", error)));
}

// The peer's receive buffer is 4096 bytes and is never read, so the buffers fill and the
// non-blocking send keeps blocking. sendData retries with pauses, then gives up with 0. The trace
// and getLastError both carry the value 10035.
TEST_F(SocketTest, SendGivesUpAfterTwentyWouldBlocks) {
    constexpr int kTinyReceiveBuffer = 4096;
    Listener server(kTinyReceiveBuffer);
    ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    const int peer = server.accept();  // never read
    ASSERT_GE(peer, 0);
    socket.setNonBlocking();
    socket.sendLength = 30000;
    std::chrono::milliseconds lastCall{0};
    int result = 1;
    // Calls repeat while they return 1, since the first calls may still find buffer room. Only the
    // duration of the last, failing call is kept.
    for (int call = 0; call < 1000 && result == 1; ++call) {
        const auto start = std::chrono::steady_clock::now();
        result = socket.sendData();
        lastCall = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(traces.has("Thread:send Error Send WaitCount OVER : 10035\n"));
    EXPECT_EQ(socket.getLastError(), 10035);
    // Nineteen pauses of 100 ms.
    EXPECT_GE(lastCall.count(), 1850);
    EXPECT_LT(lastCall.count(), 4000);
    ::close(peer);
}

// Each row sets up and connects a fresh socket. The numeric loopback address and "localhost"
// connect, and an unused port is refused. An unresolvable name still returns 1 from
// createClientSocket, but without the created trace and with role kRoleNone. Its connect then
// fails with EADDRNOTAVAIL.
TEST(SocketClient, SetUpAndConnectTable) {
    Listener server;
    // Port from freePort that nothing listens on, so a connect there is refused.
    const int refusedPort = freePort();
    struct Row {
        const char* host;
        int connectPort;  // 0: the test listener
        int setUpTrace;   // the "client socket created" trace expected
        int connects;
        int error;  // expected error when it does not connect
    };
    const Row rows[] = {
        {"127.0.0.1", 0, 1, 1, 0},
        {"localhost", 0, 1, 1, 0},  // looked up for IPv4
        {"127.0.0.1", refusedPort, 1, 0, ECONNREFUSED},
        {"no-such-host.invalid", 0, 0, 0, EADDRNOTAVAIL},
    };
    for (const Row& row : rows) {
        TraceCapture traces;
        XR_SOCKETTCP socket;
        // A connectPort of 0 selects the shared test listener.
        const int port = row.connectPort != 0 ? row.connectPort : server.port;
        EXPECT_EQ(socket.createClientSocket(kTunnelPort, row.host, port), 1) << row.host;
        EXPECT_EQ(traces.has(lineFor("クライアントソケットを作成しました. port:%d\n", kTunnelPort)),
                  row.setUpTrace == 1)
            << row.host;
        EXPECT_EQ(socket.getRole(),
                  row.setUpTrace == 1 ? XR_SOCKETTCP::kRoleClient : XR_SOCKETTCP::kRoleNone)
            << row.host;
        // errno is cleared so the later check shows connectClient itself left the error there.
        errno = 0;
        EXPECT_EQ(socket.connectClient(), row.connects) << row.host << " port " << port;
        if (row.connects == 1) {
            EXPECT_TRUE(traces.has(lineFor("connctしました. port:%d\n", kTunnelPort)));
            EXPECT_EQ(socket.getConnectState(), XR_SOCKETTCP::kConnected);
            EXPECT_EQ(socket.getConnectionLocalAddress(), htonl(INADDR_LOOPBACK)) << row.host;
            const int peer = server.accept();
            EXPECT_GE(peer, 0) << row.host;
            ::close(peer);
        } else {
            EXPECT_EQ(socket.getLastError(), row.error) << row.host;
            EXPECT_EQ(errno, row.error) << row.host;
            EXPECT_TRUE(traces.has(lineFor("connect Error : %d\n", row.error))) << row.host;
            // A failed connect leaves no local address, reported as 0.
            EXPECT_EQ(socket.getConnectionLocalAddress(), 0u) << row.host;
        }
    }
}

// Needs an address besides loopback. With localOnly set, the plain createServerSocket listener
// accepts only through loopback; with it cleared, it also accepts through the outside address.
TEST(SocketListen, LocalOnlyDecidesTheInterfacesOfTheControlListener) {
    const uint32_t outside = XR_SOCKETTCP::getLocalAddress();
    if (outside == 0 || outside == htonl(INADDR_LOOPBACK)) {
        GTEST_SKIP() << "no address besides loopback on this machine";
    }
    TraceCapture traces;
    struct Row {
        bool localOnly;
        bool viaOutside;
    };
    const Row rows[] = {{true, false}, {false, true}};
    for (const Row& row : rows) {
        // setLocalOnly is process-wide and is set before each socket is created; the test sets it
        // back to true at the end.
        platform::setLocalOnly(row.localOnly);
        XR_SOCKETTCP socket;
        const int port = freePort();
        ASSERT_EQ(socket.createServerSocket(port), 1);
        EXPECT_EQ(socket.getLocalPort(), port);
        const int a = connectTo(port);
        EXPECT_GE(a, 0) << "loopback, localOnly " << row.localOnly;
        const int b = connectTo(port, outside);
        EXPECT_EQ(b >= 0, row.viaOutside) << "outside address, localOnly " << row.localOnly;
        ::close(a);
        if (b >= 0) {
            ::close(b);
        }
        socket.close();
    }
    platform::setLocalOnly(true);
}

// createServerSocketAnyPort binds a system-chosen port and listens on the given address whatever
// localOnly says. getPort still returns the data port and getLocalPort the chosen one. The chosen
// port is traced, and so is the set-up with the data port.
TEST(SocketListen, AnyPortListenerTable) {
    const uint32_t outside = XR_SOCKETTCP::getLocalAddress();
    const bool haveOutside = outside != 0 && outside != htonl(INADDR_LOOPBACK);
    struct Row {
        uint32_t bindAddress;
        bool localOnly;
        bool viaOutside;
    };
    const Row rows[] = {
        {INADDR_ANY, true, true},  // every interface whatever localOnly says
        {INADDR_ANY, false, true},
        {htonl(INADDR_LOOPBACK), false, false},  // only the given address
    };
    for (const Row& row : rows) {
        TraceCapture traces;
        platform::setLocalOnly(row.localOnly);
        XR_SOCKETTCP socket;
        constexpr int kDataPort = 40001;
        ASSERT_EQ(socket.createServerSocketAnyPort(kDataPort, row.bindAddress), 1);
        const int local = socket.getLocalPort();
        EXPECT_GT(local, 0);
        // 40001 is not bound: getLocalPort reports the chosen port while getPort keeps 40001.
        EXPECT_NE(local, kDataPort);
        EXPECT_EQ(socket.getPort(), kDataPort);
        EXPECT_TRUE(traces.has(lineFor("** sin.sin_port=%d\n", local)));
        EXPECT_TRUE(traces.has(lineFor("サーバソケットを作成しました. port:%d\n", kDataPort)));
        const int a = connectTo(local);
        EXPECT_GE(a, 0);
        ::close(a);
        // The outside-address check runs only when the machine has an address other than loopback.
        if (haveOutside) {
            const int b = connectTo(local, outside);
            EXPECT_EQ(b >= 0, row.viaOutside) << "bind " << row.bindAddress;
            if (b >= 0) {
                ::close(b);
            }
        }
        socket.close();
    }
    platform::setLocalOnly(true);
}

// Binding the port of a live listener fails with EADDRINUSE and a traced error. An unchanged
// descriptor count shows the failed set-up closed the socket it opened.
TEST(SocketListen, ListenFailureIsTracedAndLeavesNoDescriptor) {
    TraceCapture traces;
    Listener taken;
    // A second listener on a port already listened on cannot bind.
    const int before = openDescriptorCount();
    XR_SOCKETTCP socket;
    EXPECT_EQ(socket.createServerSocket(taken.port), 0);
    EXPECT_TRUE(traces.has(lineFor("bind Error: %d\n", EADDRINUSE)));
    EXPECT_EQ(openDescriptorCount(), before);
}

// getLocalAddress yields an IPv4 address in network order, or 0. Binding to it succeeds only when
// it belongs to a local interface.
TEST(SocketAddress, LocalAddressIsOneOfThisMachine) {
    const uint32_t address = XR_SOCKETTCP::getLocalAddress();
    if (address == 0) {
        GTEST_SKIP() << "no route leads outside";
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

// With no worker started, close returns within 200 ms and still writes both stop traces. It also
// frees the port: a connect fails, and the same object can listen on it again.
TEST_F(SocketTest, CloseWithoutAWorkerReturnsAtOnceAndFreesThePort) {
    const int port = freePort();
    ASSERT_EQ(socket.createServerSocket(port), 1);
    const auto start = std::chrono::steady_clock::now();
    socket.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(traces.has("スレッド終了を指示\n"));
    EXPECT_TRUE(traces.has("スレッド終了を検知しました\n"));
    EXPECT_LT(connectTo(port), 0);
    // The same object listens again.
    ASSERT_EQ(socket.createServerSocket(port), 1);
    const int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// startThread with no set-up: the worker starts, reports port 0, traces the missing role and ends,
// after which isRunning is 0.
TEST_F(SocketTest, AWorkerWithoutARoleEndsAtOnce) {
    socket.startThread();
    ASSERT_TRUE(waitUntil([&] { return traces.has("スレッド終了 port=0\n"); }));
    const std::vector<std::string> expected = {
        "スレッドを作成しました\n", "スレッド開始 port=0\n",
        "スレッド起動失敗：サーバ・クライアント種別が設定されていません\n",
        "スレッド終了 port=0\n"};
    for (const auto& line : expected) {
        EXPECT_TRUE(traces.has(line)) << line;
    }
    EXPECT_EQ(socket.isRunning(), 0);
}

// setReplyNg answers the pending connect request. The worker closes that client, traces the NG and
// returns to kAccepting. The reply state for the next client starts again at kReplyWaiting.
TEST_F(ListenerTest, ReplyNgClosesTheClientAndAcceptsAgain) {
    const int first = connectAndExpectRequest();
    socket.setReplyNg();
    EXPECT_TRUE(seesEnd(first));
    EXPECT_TRUE(traces.has(lineFor("Thread:CONNECT_NG detect:port:%d\n", kTunnelPort)));
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    connectAndExpectRequest();
    EXPECT_EQ(socket.getReplyState(), XR_SOCKETTCP::kReplyWaiting);
}

// Three data packets and then a disconnect request are queued from the peer. The client must get
// every data byte before it sees the end.
TEST_F(ListenerTest, ADisconnectBehindDataIsActedOnAfterTheData) {
    const int client = connectAndExpectRequest();
    socket.setReplyOk();
    waitRelaying();
    XR_QUE& fromPeer = socket.getFromPeerQueue();
    const std::string parts[] = {"220 one\r\n", std::string(10000, 'x'), "221 bye\r\n"};
    std::string all;
    for (const auto& part : parts) {
        ASSERT_EQ(enqueuePacket(fromPeer, makePacket(kKindControlData, 0, kTunnelPort, part)), 1);
        all += part;
    }
    ASSERT_EQ(enqueuePacket(fromPeer,
                            makePacket(kKindControlMessage, kCodeDisconnectRequest, kTunnelPort)),
              1);
    EXPECT_EQ(readBytes(client, all.size()), all);
    EXPECT_TRUE(seesEnd(client));
    // A disconnect from the peer is not echoed back, and the listener goes on.
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    // takeEntry does not wait; the queue is looked at once, after the state is back to kAccepting.
    EXPECT_FALSE(takeEntry(socket.getToPeerQueue()).has_value());
    EXPECT_EQ(socket.isRunning(), 1);
}

// The from-peer queue is filled to capacity with 1000-byte parts, letters a to z in turn.
// disconnectWhenDrained must let every part reach the client before ending it, and must not carry
// over to the next client.
TEST_F(ListenerTest, AnEndBehindAFullQueueWaitsUntilEveryEntryIsWritten) {
    const int client = connectAndExpectRequest();
    socket.setReplyOk();
    waitRelaying();
    XR_QUE& fromPeer = socket.getFromPeerQueue();
    std::string all;
    // canEnqueue returns 0 once the queue has no free entry.
    for (int i = 0; fromPeer.canEnqueue() != 0; ++i) {
        const std::string part(1000, static_cast<char>('a' + i % 26));
        ASSERT_EQ(enqueuePacket(fromPeer, makePacket(kKindControlData, 0, kTunnelPort, part)), 1);
        all += part;
    }
    // Returns 1 here because a worker is running.
    EXPECT_EQ(socket.disconnectWhenDrained(), 1);
    EXPECT_EQ(readBytes(client, all.size()), all);
    EXPECT_TRUE(seesEnd(client));
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    EXPECT_FALSE(takeEntry(socket.getToPeerQueue()).has_value());  // not echoed
    // The next client is not ended by it.
    const int next = connectAndExpectRequest();
    socket.setReplyOk();
    sendAll(next, "STAT\r\n");
    EXPECT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 6), "STAT\r\n");
}

// With no running worker the request is refused with 0.
TEST_F(SocketTest, DisconnectWhenDrainedNeedsARunningWorker) {
    EXPECT_EQ(socket.disconnectWhenDrained(), 0);
}

// While the to-peer queue is full, the worker leaves TCP bytes unread and traces QUE FULL on each
// try, but still writes what arrives from the peer. Once entries are taken, the waiting bytes are
// read.
TEST_F(ListenerTest, AFullToPeerQueueHoldsTcpReadsButNotWrites) {
    const int client = connectAndExpectRequest();
    // The worker waits for the answer and produces nothing meanwhile, so the
    // test can fill its to-peer queue in its place.
    XR_QUE& toPeer = socket.getToPeerQueue();
    // Null packets take the place of the worker's output until no entry is free.
    while (toPeer.canEnqueue() != 0) {
        ASSERT_EQ(enqueuePacket(toPeer, makePacket(kKindNull, 0, 0)), 1);
    }
    sendAll(client, "LIST\r\n");
    socket.setReplyOk();
    waitRelaying();
    const std::string full = lineFor("PORT%d A2ASEND QUE FULL\n", kTunnelPort);
    // Three traces show the worker tried again while the queue stayed full.
    ASSERT_TRUE(waitUntil([&] { return traces.count(full) >= 3; }));
    ASSERT_EQ(enqueuePacket(socket.getFromPeerQueue(),
                            makePacket(kKindControlData, 0, kTunnelPort, "150 here\r\n")),
              1);
    EXPECT_EQ(readBytes(client, 10), "150 here\r\n");
    // Writing to the client took nothing off the to-peer queue, which is still full.
    EXPECT_EQ(toPeer.freeCount(), 0);
    // Room again: the waiting bytes are read.
    for (int i = 0; i < 30; ++i) {
        // Each take frees one null entry; collectData then finds the LIST bytes among what
        // follows.
        ASSERT_TRUE(takeEntry(toPeer).has_value());
    }
    EXPECT_EQ(collectData(toPeer, kKindControlData, 6), "LIST\r\n");
}

// A close while the worker waits for the answer ends the client and queues a disconnect request.
// The state returns to kIdle and the listener is closed too.
TEST_F(ListenerTest, AStopDuringTheReplyWaitClosesTheClientWithANotice) {
    const int client = connectAndExpectRequest();
    // Waiting for this trace makes sure the stop meets the reply wait and not an earlier step.
    ASSERT_TRUE(waitUntil([&] { return traces.has("WaitConnectPeer"); }));
    socket.close();
    EXPECT_TRUE(seesEnd(client));
    EXPECT_EQ(socket.isRunning(), 0);
    auto notice = takeEntry(socket.getToPeerQueue());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->header.kind, kKindControlMessage);
    EXPECT_EQ(notice->header.code, kCodeDisconnectRequest);
    EXPECT_EQ(notice->header.port, kTunnelPort);
    EXPECT_TRUE(traces.has(lineFor("Server Thread end:port:%d\n", kTunnelPort)));
    EXPECT_EQ(socket.getConnectState(), XR_SOCKETTCP::kIdle);
    EXPECT_LT(connectTo(listenPort), 0);  // the listener is closed too
}

TEST_F(ListenerTest, UrgentBytesAreRelayedInTheStream) {
    // An FTP client's ABOR goes out as urgent data; no byte of it may go missing.
    const int client = connectAndExpectRequest();
    socket.setReplyOk();
    waitRelaying();
    // MSG_OOB marks the last byte urgent. All six bytes must come back in order, so the urgent
    // byte has to be read inline with the rest.
    ASSERT_EQ(::send(client, "ABOR\r\n", 6, MSG_OOB), 6);
    EXPECT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 6), "ABOR\r\n");
}

// The same check in the client role: seven bytes sent urgent by the server end must all reach the
// to-peer queue.
TEST_F(SocketTest, UrgentBytesFromTheServerAreRelayedToo) {
    Listener server;
    ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    socket.startThread();
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "426 x\r\n", 7, MSG_OOB), 7);
    EXPECT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 7), "426 x\r\n");
    ::close(peer);
}

// abortConnection on a relaying session ends the client and queues a disconnect request, as a
// client close would. With no session left it returns 0, and the listener accepts the next client.
TEST_F(ListenerTest, AbortConnectionEndsTheClientLikeATcpClose) {
    const int client = connectAndExpectRequest();
    socket.setReplyOk();
    waitRelaying();
    EXPECT_EQ(socket.abortConnection(), 1);
    EXPECT_TRUE(seesEnd(client));
    auto notice = waitEntry(socket.getToPeerQueue());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->header.code, kCodeDisconnectRequest);
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    EXPECT_EQ(socket.abortConnection(), 0);
    connectAndExpectRequest();
}

// After each client closes, the worker queues a disconnect request and returns to kAccepting,
// keeping no descriptor of that connection. The baseline includes the listener, hence the final
// count one lower.
TEST_F(ListenerTest, FiftyConnectionsLeaveNoDescriptorBehind) {
    const int baseline = openDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        const int client = connectAndExpectRequest();
        socket.setReplyOk();
        sendAll(client, "NOOP\r\n");
        ASSERT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 6), "NOOP\r\n")
            << "connection " << i;
        ::close(client);
        // The client is closed here, so it leaves the list that TearDown closes.
        clients.pop_back();
        auto notice = waitEntry(socket.getToPeerQueue());
        ASSERT_TRUE(notice.has_value()) << "connection " << i;
        ASSERT_EQ(notice->header.code, kCodeDisconnectRequest) << "connection " << i;
        ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }))
            << "connection " << i;
        ASSERT_EQ(openDescriptorCount(), baseline) << "after connection " << i;
    }
    socket.close();
    EXPECT_EQ(openDescriptorCount(), baseline - 1);  // the listener
}

// createServerSocket on a socket whose worker is relaying first stops that worker. The client is
// ended, the old listener closed and a disconnect request queued. The new listener serves once
// startThread runs again.
TEST_F(ListenerTest, SettingUpAgainStopsTheRunningWorkerFirst) {
    const int client = connectAndExpectRequest();
    socket.setReplyOk();
    waitRelaying();
    const int otherPort = freePort();
    ASSERT_EQ(socket.createServerSocket(kTunnelPort, otherPort), 1);
    EXPECT_EQ(socket.isRunning(), 0);
    EXPECT_TRUE(seesEnd(client));
    EXPECT_LT(connectTo(listenPort), 0);
    // The ended connection was announced to the peer.
    auto notice = takeEntry(socket.getToPeerQueue());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->header.code, kCodeDisconnectRequest);
    // connectAndExpectRequest connects to listenPort, so it must follow the new listener.
    listenPort = otherPort;
    socket.startThread();
    ASSERT_EQ(socket.isRunning(), 1);
    connectAndExpectRequest();
}

// A client-role worker, for a control socket and for a data-link socket.
TEST(SocketClientWorker, RelaysOneConnectionAndEndsWithANotice) {
    // Row control 1 expects the control packet kinds and 0 the data-link kinds, in both the data
    // and the notice headers.
    struct Row {
        int control;
        uint16_t dataKind;
        uint16_t messageKind;
    };
    const Row rows[] = {{1, kKindControlData, kKindControlMessage},
                        {0, kKindDataLinkData, kKindDataLinkMessage}};
    for (const Row& row : rows) {
        TraceCapture traces;
        Listener server;
        XR_SOCKETTCP socket;
        // setControl is called before set-up and chooses which packet kinds the worker uses.
        socket.setControl(row.control);
        // 2020 only labels headers and traces; the connection goes to the test listener's port.
        constexpr int kPort = 2020;
        ASSERT_EQ(socket.createClientSocket(kPort, "127.0.0.1", server.port), 1);
        ASSERT_EQ(socket.connectClient(), 1);
        socket.startThread();
        const int peer = server.accept();
        ASSERT_GE(peer, 0);
        sendAll(peer, "220 ready\r\n");
        auto data = waitEntry(socket.getToPeerQueue());
        ASSERT_TRUE(data.has_value()) << "control " << row.control;
        EXPECT_EQ(data->header.kind, row.dataKind);
        EXPECT_EQ(data->header.port, kPort);
        EXPECT_EQ(data->payload, "220 ready\r\n");
        ASSERT_EQ(enqueuePacket(socket.getFromPeerQueue(),
                                makePacket(row.dataKind, 0, kPort, "USER x\r\n")),
                  1);
        EXPECT_EQ(readBytes(peer, 8), "USER x\r\n");
        ::close(peer);
        // Closing the server end makes the client worker queue a disconnect request, end by itself
        // and leave the state kIdle.
        auto notice = waitEntry(socket.getToPeerQueue());
        ASSERT_TRUE(notice.has_value()) << "control " << row.control;
        EXPECT_EQ(notice->header.kind, row.messageKind);
        EXPECT_EQ(notice->header.code, kCodeDisconnectRequest);
        EXPECT_EQ(notice->header.port, kPort);
        ASSERT_TRUE(waitUntil([&] { return socket.isRunning() == 0; }));
        EXPECT_TRUE(
            waitUntil([&] { return traces.has(lineFor("Client Thread:end :port:%d\n", kPort)); }));
        EXPECT_EQ(socket.getConnectState(), XR_SOCKETTCP::kIdle);
        socket.close();
    }
}

// A relay with nothing to do stops stepping after a second and sleeps; each
// cause to step wakes it at once (well before the sleep's one-second limit):
// bytes from the peer, bytes from TCP, the end once drained, a stop.
TEST(SocketClientWorker, AnIdleRelaySleepsAndWakesForEachKindOfWork) {
    TraceCapture traces;
    Listener server;
    XR_SOCKETTCP socket;
    socket.setControl(1);
    constexpr int kPort = 2121;
    ASSERT_EQ(socket.createClientSocket(kPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    socket.startThread();
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    using Clock = std::chrono::steady_clock;
    // Twice the idle time before a sleep: half of each such wait is asleep.
    const auto idle = std::chrono::milliseconds(
        2 * XR_SOCKETTCP::kIdleStepsBeforeWait * XR_SOCKETTCP::kRelayPauseMs);
    const auto began = Clock::now();
    // Half the sleep limit: a wake-up that waited out the limit instead of reacting to the event
    // fails the check.
    const auto prompt = std::chrono::milliseconds(XR_SOCKETTCP::kIdleWaitLimitMs / 2);

    // Sleeping for idle lets the worker reach its sleep before each event arrives.
    std::this_thread::sleep_for(idle);
    auto start = Clock::now();
    ASSERT_EQ(enqueuePacket(socket.getFromPeerQueue(),
                            makePacket(kKindControlData, 0, kPort, "USER x\r\n")),
              1);
    EXPECT_EQ(readBytes(peer, 8), "USER x\r\n");
    EXPECT_LT(Clock::now() - start, prompt) << "an entry from the peer";

    std::this_thread::sleep_for(idle);
    start = Clock::now();
    sendAll(peer, "331 go on\r\n");
    EXPECT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 11), "331 go on\r\n");
    EXPECT_LT(Clock::now() - start, prompt) << "bytes from TCP";

    std::this_thread::sleep_for(idle);
    start = Clock::now();
    EXPECT_EQ(socket.disconnectWhenDrained(), 1);
    EXPECT_TRUE(seesEnd(peer));
    EXPECT_LT(Clock::now() - start, prompt) << "the end once drained";
    ASSERT_TRUE(waitUntil([&] { return socket.isRunning() == 0; }));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();

    // The worker has ended: its counters can be read. It slept each time,
    // and ran far fewer steps than one per pause (it sleeps about half of
    // the time here; two thirds leaves room for a slow machine).
    const XR_SOCKETTCP::RelayCounters& counters = socket.getRelayCounters();
    EXPECT_GE(counters.idleWaits, 3u);
    // If the worker stepped without sleeping, steps × pause would nearly equal the elapsed time.
    // Requiring less than two thirds shows it slept; for example, with 3000 ms elapsed, the steps
    // may cover at most 1999 ms.
    EXPECT_LT(counters.steps * XR_SOCKETTCP::kRelayPauseMs, static_cast<uint64_t>(elapsedMs) * 2 / 3)
        << "over " << elapsedMs << " ms";
    // The session had exactly one write (USER x) and one read (331 go on).
    EXPECT_EQ(counters.writes, 1u);
    EXPECT_EQ(counters.reads, 1u);
    ::close(peer);
    socket.close();
}

// A stop finds an idle relay asleep and ends it at once.
TEST(SocketClientWorker, CloseEndsASleepingRelayAtOnce) {
    TraceCapture traces;
    Listener server;
    XR_SOCKETTCP socket;
    constexpr int kPort = 2122;
    ASSERT_EQ(socket.createClientSocket(kPort, "127.0.0.1", server.port), 1);
    ASSERT_EQ(socket.connectClient(), 1);
    socket.startThread();
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    // The idle steps plus 500 ms, so the relay is asleep when close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(
        XR_SOCKETTCP::kIdleStepsBeforeWait * XR_SOCKETTCP::kRelayPauseMs + 500));
    const auto start = std::chrono::steady_clock::now();
    socket.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(XR_SOCKETTCP::kIdleWaitLimitMs / 2));
    EXPECT_EQ(socket.isRunning(), 0);
    EXPECT_GE(socket.getRelayCounters().idleWaits, 1u);
    ::close(peer);
}

// The same object is set up and connected 50 times. Even rounds wait for the worker to end after
// the server closes. Odd rounds set up again while the worker may still run, so set-up has to end
// it. No descriptor may remain at the end.
TEST(SocketClientWorker, FiftyConnectionsOnOneObjectLeaveNoDescriptorBehind) {
    TraceCapture traces;
    Listener server;
    XR_SOCKETTCP socket;
    const int baseline = openDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
        ASSERT_EQ(socket.connectClient(), 1) << "connection " << i;
        socket.startThread();
        const int peer = server.accept();
        ASSERT_GE(peer, 0);
        if (i % 2 == 0) {
            ::close(peer);  // the server ends it
            ASSERT_TRUE(waitUntil([&] { return socket.isRunning() == 0; })) << "connection " << i;
        } else {
            ::close(peer);  // or the next set-up ends it while the worker may still run
        }
    }
    socket.close();
    EXPECT_EQ(openDescriptorCount(), baseline);
}

// Ten data-link listeners on chosen loopback ports, labelled 30000 to 30009. Clients connect in
// reverse order, and each connect request must appear on its own socket's queue with its own
// label.
TEST(SocketThreads, EachWorkerServesItsOwnSocket) {
    TraceCapture traces;
    constexpr int kSockets = 10;
    std::vector<std::unique_ptr<XR_SOCKETTCP>> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(std::make_unique<XR_SOCKETTCP>());
        // 0 selects the data-link kinds that the request check expects.
        sockets.back()->setControl(0);
        ASSERT_EQ(sockets.back()->createServerSocketAnyPort(30000 + i, htonl(INADDR_LOOPBACK)), 1);
        sockets.back()->startThread();
    }
    std::vector<int> clients;
    for (int i = kSockets - 1; i >= 0; --i) {
        clients.push_back(connectTo(sockets[i]->getLocalPort()));
        auto request = waitEntry(sockets[i]->getToPeerQueue());
        ASSERT_TRUE(request.has_value()) << "socket " << i;
        EXPECT_EQ(request->header.port, 30000 + i);
        EXPECT_EQ(request->header.kind, kKindDataLinkMessage);
    }
    for (auto& s : sockets) {
        s->close();
        EXPECT_EQ(s->isRunning(), 0);
    }
    for (int fd : clients) {
        ::close(fd);
    }
}

}  // namespace

// A target whose accept queue is full neither accepts nor refuses: the
// connect runs on the GUI thread, so it is given up after a short time
// instead of holding the window for the kernel's minute-long SYN retries.
TEST(SocketClient, ConnectToAFullAcceptQueueGivesUpInBoundedTime) {
    // A loopback listener with backlog 0 that is never accepted from.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Fill the queue: connections that are never accepted.
    std::vector<int> fillers;
    // Eight non-blocking connects, results ignored, fill what the kernel queues for backlog 0. A
    // later connect then gets neither an accept nor a refusal.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    ::usleep(200 * 1000);  // the handshakes the queue takes complete

    XR_SOCKETTCP socket;
    socket.createClientSocket(21, "127.0.0.1", ntohs(address.sin_port));
    const auto start = std::chrono::steady_clock::now();
    const int result = socket.connectClient();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(socket.getLastError(), ETIMEDOUT);
    // connectClient gives up after kConnectTimeoutMs. 100 ms less allows for timer rounding, and
    // 1500 ms more allows for a slow machine.
    EXPECT_GE(elapsed, XR_SOCKETTCP::kConnectTimeoutMs - 100);
    EXPECT_LT(elapsed, XR_SOCKETTCP::kConnectTimeoutMs + 1500);
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

// The peer address is 0 before any connection and loopback after connecting to the loopback
// listener.
TEST(SocketClient, ConnectedSocketKnowsItsPeerAddress) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    XR_SOCKETTCP socket;
    EXPECT_EQ(socket.getConnectionPeerAddress(), 0u) << "no connection yet";
    socket.createClientSocket(21, "127.0.0.1", ntohs(address.sin_port));
    ASSERT_EQ(socket.connectClient(), 1);
    EXPECT_EQ(socket.getConnectionPeerAddress(), htonl(INADDR_LOOPBACK));
    socket.close();
    ::close(listener);
}

// --- hand-over: clients accepted elsewhere (a Client gate's listener) ---------

namespace {

// A hand-over socket whose worker runs, and a listener standing in for the
// gate's: each client is accepted there and handed to the socket.
class HandOverTest : public SocketTest {
protected:
    // createHandOverSocket takes the tunnel port and the gate's port. The socket reports the
    // gate's port as its local port, and its worker waits for clients passed in through
    // handOverClient.
    void SetUp() override {
        ASSERT_EQ(socket.createHandOverSocket(kTunnelPort, gate.port), 1);
        EXPECT_EQ(socket.isHandOver(), 1);
        EXPECT_EQ(socket.getLocalPort(), gate.port);
        socket.startThread();
        ASSERT_EQ(socket.isRunning(), 1);
    }
    void TearDown() override {
        socket.close();
        for (int fd : clients) {
            ::close(fd);
        }
    }
    // A client of the gate: its own end and the accepted end.
    std::pair<int, int> gateClient() {
        // The own end is kept for TearDown; the accepted end belongs to whoever the test hands it
        // to.
        const int own = connectTo(gate.port);
        const int accepted = gate.accept();
        EXPECT_GE(own, 0);
        EXPECT_GE(accepted, 0);
        clients.push_back(own);
        return {own, accepted};
    }
    void expectRequest() {
        auto request = waitEntry(socket.getToPeerQueue());
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->header.kind, kKindControlMessage);
        EXPECT_EQ(request->header.code, kCodeConnectRequest);
        EXPECT_EQ(request->header.port, kTunnelPort);
    }
    Listener gate;
    std::vector<int> clients;
};

// Only one handed client is served at a time. While one awaits its answer or relays,
// isAwaitingHandOver is 0 and handOverClient refuses with 0, leaving the descriptor with the
// caller. After the first client closes the worker awaits again, and a refused answer closes the
// second client.
TEST_F(HandOverTest, ServesOneHandedClientAfterAnother) {
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
    EXPECT_EQ(socket.isAwaitingHandOver(), 1);
    auto [first, firstAccepted] = gateClient();
    ASSERT_EQ(socket.handOverClient(firstAccepted), 1);
    expectRequest();
    EXPECT_TRUE(traces.has("Thread:PEERにconnect-RequestをQueしました\n"));
    auto [busy, busyAccepted] = gateClient();
    EXPECT_EQ(socket.isAwaitingHandOver(), 0);
    EXPECT_EQ(socket.handOverClient(busyAccepted), 0) << "one client at a time";
    ::close(busyAccepted);  // still the caller's

    // confirmConnection takes the place of setReplyOk for a handed client.
    socket.confirmConnection();
    sendAll(first, "USER demo\r\n");
    EXPECT_EQ(collectData(socket.getToPeerQueue(), kKindControlData, 11), "USER demo\r\n");
    ASSERT_EQ(enqueuePacket(socket.getFromPeerQueue(),
                            makePacket(kKindControlData, 0, kTunnelPort, "331 ok\r\n")),
              1);
    EXPECT_EQ(readBytes(first, 8), "331 ok\r\n");
    ::close(first);
    auto notice = waitEntry(socket.getToPeerQueue());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->header.code, kCodeDisconnectRequest);

    ASSERT_TRUE(waitUntil([&] { return socket.isAwaitingHandOver() == 1; }));
    auto [second, secondAccepted] = gateClient();
    ASSERT_EQ(socket.handOverClient(secondAccepted), 1);
    expectRequest();
    socket.setReplyNg();
    EXPECT_TRUE(seesEnd(second)) << "a refused client is closed, as after an accept";
}

// handOverClient refuses with 0 on a socket not set up for hand-over and on one whose worker has
// not started. Either way the descriptor stays open and usable by its caller.
TEST_F(SocketTest, HandOverNeedsAWaitingWorker) {
    Listener gate;
    const int own = connectTo(gate.port);
    const int accepted = gate.accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(socket.handOverClient(accepted), 0) << "not a hand-over socket";
    ASSERT_EQ(socket.createHandOverSocket(kTunnelPort, gate.port), 1);
    EXPECT_EQ(socket.isAwaitingHandOver(), 0);
    EXPECT_EQ(socket.handOverClient(accepted), 0) << "no worker yet";
    ASSERT_EQ(::send(accepted, "x", 1, MSG_NOSIGNAL), 1) << "the caller still owns it";
    EXPECT_EQ(readBytes(own, 1), "x");
    ::close(accepted);
    ::close(own);
}

// Stopped before the peer answered: the client has seen nothing and is given
// back open; once the peer has confirmed it, a stop ends it as any session.
TEST_F(HandOverTest, AStopBeforeThePeerAnsweredGivesTheClientBack) {
    auto [own, accepted] = gateClient();
    ASSERT_EQ(socket.handOverClient(accepted), 1);
    expectRequest();
    ASSERT_TRUE(waitUntil([&] { return traces.has("WaitConnectPeer"); }));
    socket.close();
    EXPECT_EQ(socket.isRunning(), 0);
    // Gives back the client that never got an answer, exactly once; later calls return -1.
    const int back = socket.takeUnconfirmedClient();
    ASSERT_GE(back, 0);
    EXPECT_EQ(socket.takeUnconfirmedClient(), -1) << "given back once";
    ASSERT_EQ(::send(back, "220 hi\r\n", 8, MSG_NOSIGNAL), 8);
    EXPECT_EQ(readBytes(own, 8), "220 hi\r\n") << "the same connection, untouched";
    ::close(back);
}

// Once confirmed, a stop closes the client like any relayed session, and no client is left to give
// back.
TEST_F(HandOverTest, AStopAfterTheConfirmationEndsTheClient) {
    auto [own, accepted] = gateClient();
    ASSERT_EQ(socket.handOverClient(accepted), 1);
    expectRequest();
    socket.confirmConnection();
    // The relaying trace shows the confirmation was acted on before the stop.
    ASSERT_TRUE(waitUntil([&] {
        return traces.has(lineFor("thread:Server port=%d start tcp rcv-send\n", kTunnelPort));
    }));
    socket.close();
    EXPECT_TRUE(seesEnd(own));
    EXPECT_EQ(socket.takeUnconfirmedClient(), -1);
}

}  // namespace
