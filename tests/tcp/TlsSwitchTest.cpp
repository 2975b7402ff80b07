// The control connection's switch to TLS in the relay thread, at the exact
// byte boundary, on both legs: toward the FTP client (after writing the 234
// that answers its AUTH) and toward the FTP server (after reading its answer
// to the AUTH written, no byte further). The other end of each leg is a real
// OpenSSL peer in the test's own thread.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "TcpTestSupport.h"
#include "tcp/TlsCertificateStore.h"
#include "tcp/TlsContexts.h"
#include "tcp/XR_SOCKETTCP.h"

namespace {

using namespace tcptest;

constexpr int kTunnelPort = 21;

// A directory of its own for the made key and certificate.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/quillon-tls-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScratchDirectory() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TlsSettings settingsIn(const std::string& directory) {
    TlsSettings settings;
    settings.certificateFile = directory + "/" + TlsCertificateStore::kCertificateFileName;
    settings.keyFile = directory + "/" + TlsCertificateStore::kKeyFileName;
    return settings;
}

// One end of a TLS connection in the test thread, blocking.
class TestTlsPeer {
public:
    // A client (no verification) or a server with the given pair.
    TestTlsPeer(int fd, bool server, const TlsSettings& pair = {}) {
        context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (server) {
            SSL_CTX_use_certificate_file(context, pair.certificateFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(context, pair.keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        connection = SSL_new(context);
        SSL_set_fd(connection, fd);
        // A test that goes wrong fails instead of waiting for ever.
        timeval limit{kDefaultWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        this->server = server;
    }
    ~TestTlsPeer() {
        SSL_free(connection);
        SSL_CTX_free(context);
    }
    bool handshake() { return (server ? SSL_accept(connection) : SSL_connect(connection)) == 1; }
    bool write(const std::string& text) {
        return SSL_write(connection, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    std::string read(size_t count) {
        std::string out;
        char buffer[4096];
        while (out.size() < count) {
            const int n = SSL_read(connection, buffer,
                                   static_cast<int>(std::min(sizeof buffer, count - out.size())));
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    SSL_CTX* context = nullptr;
    SSL* connection = nullptr;
    bool server = false;
};

// Waits for the data entries on the to-peer queue until `count` bytes of
// payload came (or the time is up); their payload in order.
std::string toPeerText(XR_QUE& queue, size_t count) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto entry = takeEntry(queue);
        if (!entry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
            continue;
        }
        if (entry->header.kind == kKindControlData) {
            text += entry->payload;
        }
    }
    return text;
}

class TlsSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // the test's own TLS peer writes with OpenSSL
        TlsContexts::configure(settingsIn(scratch.path));
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : traces.snapshot()) {
                std::fputs(line.c_str(), stderr);
            }
        }
        TlsContexts::configure(TlsSettings{});
    }
    ScratchDirectory scratch;
    TraceCapture traces;
};

// The leg toward the FTP client: a control listener whose client asked for TLS.
class ClientLegTest : public TlsSwitchTest {
protected:
    void SetUp() override {
        TlsSwitchTest::SetUp();
        const int listenPort = freePort();
        ASSERT_EQ(socket.createServerSocket(kTunnelPort, listenPort), 1);
        socket.startThread();
        client = connectTo(listenPort);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(waitEntry(socket.getToPeerQueue()).has_value());  // CONNECT-REQUEST
        socket.setReplyOk();
        ASSERT_TRUE(
            waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kConnected; }));
    }
    void TearDown() override {
        socket.close();
        ::close(client);
        TlsSwitchTest::TearDown();
    }
    void fromPeer(const std::string& text, int mark = XR_SOCKETTCP::kEntryPlain) {
        ASSERT_EQ(enqueuePacket(
                      socket.getFromPeerQueue(),
                      makePacket(kKindControlData, static_cast<uint16_t>(mark), kTunnelPort, text)),
                  1);
    }
    XR_SOCKETTCP socket;
    int client = -1;
};

TEST_F(ClientLegTest, SwitchesRightAfterTheMarked234AndRelaysPlainTextBothWays) {
    fromPeer("220 hello\r\n");
    fromPeer("234 Proceed with negotiation.\r\n", XR_SOCKETTCP::kEntryStartTlsServer);
    fromPeer("331 Please specify the password.\r\n");  // behind the switch: inside TLS
    const std::string plain = "220 hello\r\n234 Proceed with negotiation.\r\n";
    EXPECT_EQ(readBytes(client, plain.size()), plain);

    TestTlsPeer tls(client, false);
    ASSERT_TRUE(tls.handshake());
    const std::string behind = "331 Please specify the password.\r\n";
    EXPECT_EQ(tls.read(behind.size()), behind);
    ASSERT_TRUE(tls.write("PASS secret\r\n"));
    // The peer gets the FTP client's text, never a byte of the handshake.
    EXPECT_EQ(toPeerText(socket.getToPeerQueue(), 13), "PASS secret\r\n");
    EXPECT_EQ(socket.isTlsActive(), 1);
    EXPECT_EQ(socket.takeTlsFailure(), "");

    // The made pair: owner-only files beside each other.
    struct stat info {};
    ASSERT_EQ(::stat((scratch.path + "/" + TlsCertificateStore::kKeyFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, TlsCertificateStore::kOwnerOnlyMode);
    ASSERT_EQ(
        ::stat((scratch.path + "/" + TlsCertificateStore::kCertificateFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, TlsCertificateStore::kOwnerOnlyMode);
}

TEST_F(ClientLegTest, APeerMarkOnADataEntryOrAnUnmarked234StartsNothing) {
    // Only the control-data mark set by this side's stream switches.
    ASSERT_EQ(enqueuePacket(socket.getFromPeerQueue(),
                            makePacket(kKindDataLinkData, XR_SOCKETTCP::kEntryStartTlsServer,
                                       kTunnelPort, "234 data\r\n")),
              1);
    fromPeer("234 Proceed with negotiation.\r\n");
    fromPeer("200 still plain\r\n");
    const std::string all = "234 data\r\n234 Proceed with negotiation.\r\n200 still plain\r\n";
    EXPECT_EQ(readBytes(client, all.size()), all);
    sendAll(client, "NOOP\r\n");
    EXPECT_EQ(toPeerText(socket.getToPeerQueue(), 6), "NOOP\r\n");
    EXPECT_EQ(socket.isTlsActive(), 0);
}

TEST_F(ClientLegTest, AFailedHandshakeEndsTheClientAndNamesTheLeg) {
    fromPeer("234 Proceed with negotiation.\r\n", XR_SOCKETTCP::kEntryStartTlsServer);
    EXPECT_EQ(readBytes(client, 31), "234 Proceed with negotiation.\r\n");
    sendAll(client, "USER plain-text-instead\r\n");  // no TLS hello
    EXPECT_TRUE(seesEnd(client));
    std::string failure;
    ASSERT_TRUE(waitUntil([&] {
        failure += socket.takeTlsFailure();
        return !failure.empty();
    }));
    EXPECT_EQ(failure.rfind("client leg control: handshake: ", 0), 0u) << failure;
    // The peer hears that the connection ended; the listener takes the next one.
    ASSERT_TRUE(waitUntil([&] { return socket.getConnectState() == XR_SOCKETTCP::kAccepting; }));
}

// The leg toward the FTP server: a socket that connected out to a test server.
class ServerLegTest : public TlsSwitchTest {
protected:
    void SetUp() override {
        TlsSwitchTest::SetUp();
        std::string error;
        const TlsSettings pair = settingsIn(scratch.path);
        ASSERT_EQ(TlsCertificateStore::ensure(pair.certificateFile, pair.keyFile, error), 1)
            << error;
        ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
        ASSERT_EQ(socket.connectClient(), 1);
        socket.startThread();
        serverSide = server.accept();
        ASSERT_GE(serverSide, 0);
    }
    void TearDown() override {
        socket.close();
        ::close(serverSide);
        TlsSwitchTest::TearDown();
    }
    void fromPeer(const std::string& text, int mark = XR_SOCKETTCP::kEntryPlain) {
        ASSERT_EQ(enqueuePacket(
                      socket.getFromPeerQueue(),
                      makePacket(kKindControlData, static_cast<uint16_t>(mark), kTunnelPort, text)),
                  1);
    }
    Listener server;
    XR_SOCKETTCP socket;
    int serverSide = -1;
};

TEST_F(ServerLegTest, AMultiLine234IsReadWholeThenTheHandshakeStarts) {
    fromPeer("AUTH TLS\r\n", XR_SOCKETTCP::kEntryAwaitTlsReply);
    fromPeer("USER anonymous\r\n");  // queued behind the AUTH: must go out inside TLS
    EXPECT_EQ(readBytes(serverSide, 10), "AUTH TLS\r\n");
    // Nothing more in plain text while the answer is awaited.
    EXPECT_EQ(readBytes(serverSide, 1, 200), "");
    sendAll(serverSide, "234-Going\r\n234 Proceed.\r\n");
    TestTlsPeer tls(serverSide, true, settingsIn(scratch.path));
    ASSERT_TRUE(tls.handshake());
    EXPECT_EQ(tls.read(16), "USER anonymous\r\n");
    ASSERT_TRUE(tls.write("331 Password?\r\n"));
    const std::string expected = "234-Going\r\n234 Proceed.\r\n331 Password?\r\n";
    EXPECT_EQ(toPeerText(socket.getToPeerQueue(), expected.size()), expected);
    EXPECT_TRUE(
        traces.has("TLS handshake done port=21 leg=server control version=TLSv1.3 resumed=0\n"));
}

TEST_F(ServerLegTest, ARefusedAuthLeavesTheConnectionPlain) {
    fromPeer("AUTH TLS\r\n", XR_SOCKETTCP::kEntryAwaitTlsReply);
    fromPeer("USER anonymous\r\n");
    EXPECT_EQ(readBytes(serverSide, 10), "AUTH TLS\r\n");
    sendAll(serverSide, "502 No TLS here.\r\n");
    EXPECT_EQ(readBytes(serverSide, 16), "USER anonymous\r\n");
    sendAll(serverSide, "331 Password?\r\n");
    EXPECT_EQ(toPeerText(socket.getToPeerQueue(), 33), "502 No TLS here.\r\n331 Password?\r\n");
    EXPECT_EQ(socket.isTlsActive(), 0);
}

TEST_F(ServerLegTest, AServerThatFailsTheHandshakeEndsTheSessionWithItsReason) {
    fromPeer("AUTH TLS\r\n", XR_SOCKETTCP::kEntryAwaitTlsReply);
    EXPECT_EQ(readBytes(serverSide, 10), "AUTH TLS\r\n");
    sendAll(serverSide, "234 Proceed.\r\n");
    readBytes(serverSide, 1);  // the hello
    sendAll(serverSide, "421 not TLS at all\r\n");
    std::string failure;
    ASSERT_TRUE(waitUntil([&] {
        failure += socket.takeTlsFailure();
        return !failure.empty();
    }));
    EXPECT_EQ(failure.rfind("server leg control: handshake: ", 0), 0u) << failure;
    EXPECT_TRUE(waitUntil([&] { return socket.isRunning() == 0; }));
}

// [TLS] VERIFYSERVER: the server's certificate must chain to CAFILE and name
// the host connected to (here the made certificate, for 127.0.0.1).
TEST_F(ServerLegTest, VerificationAcceptsTheTrustedServerAndRefusesAnother) {
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "another authority");
        ScratchDirectory other;
        const TlsSettings otherPair = settingsIn(other.path);
        std::string error;
        ASSERT_EQ(TlsCertificateStore::ensure(otherPair.certificateFile, otherPair.keyFile, error),
                  1);
        TlsSettings verifying = settingsIn(scratch.path);
        verifying.verifyServer = 1;
        verifying.caFile = trusted ? verifying.certificateFile : otherPair.certificateFile;
        TlsContexts::configure(verifying);
        if (!trusted) {
            // A fresh connection for the second round.
            socket.close();
            ::close(serverSide);
            ASSERT_EQ(socket.createClientSocket(kTunnelPort, "127.0.0.1", server.port), 1);
            ASSERT_EQ(socket.connectClient(), 1);
            socket.startThread();
            serverSide = server.accept();
            ASSERT_GE(serverSide, 0);
        }
        fromPeer("AUTH TLS\r\n", XR_SOCKETTCP::kEntryAwaitTlsReply);
        EXPECT_EQ(readBytes(serverSide, 10), "AUTH TLS\r\n");
        sendAll(serverSide, "234 Proceed.\r\n");
        TestTlsPeer tls(serverSide, true, settingsIn(scratch.path));
        EXPECT_EQ(tls.handshake(), trusted);
        if (trusted) {
            ASSERT_TRUE(waitUntil([&] { return socket.isTlsActive() == 1; }));
            continue;
        }
        std::string failure;
        ASSERT_TRUE(waitUntil([&] {
            failure += socket.takeTlsFailure();
            return !failure.empty();
        }));
        EXPECT_NE(failure.find("server leg control: handshake: certificate verify failed"),
                  std::string::npos)
            << failure;
    }
}

TEST(TlsCertificate, FingerprintsOfTheMadePairAndNoOverwrite) {
    ScratchDirectory scratch;
    const TlsSettings pair = settingsIn(scratch.path);
    std::string error;
    ASSERT_EQ(TlsCertificateStore::ensure(pair.certificateFile, pair.keyFile, error), 1) << error;
    std::string fingerprint;
    std::string pin;
    ASSERT_EQ(TlsCertificateStore::fingerprints(pair.certificateFile, fingerprint, pin, error), 1);
    EXPECT_EQ(fingerprint.size(), 32u * 3 - 1);  // 32 pairs, 31 colons
    EXPECT_EQ(pin.rfind("sha256//", 0), 0u);
    // A second call keeps the pair (a pinned certificate must not change).
    ASSERT_EQ(TlsCertificateStore::ensure(pair.certificateFile, pair.keyFile, error), 1);
    std::string again;
    ASSERT_EQ(TlsCertificateStore::fingerprints(pair.certificateFile, again, pin, error), 1);
    EXPECT_EQ(again, fingerprint);
    // Half a pair is not completed over the user's file.
    ::unlink(pair.keyFile.c_str());
    EXPECT_EQ(TlsCertificateStore::ensure(pair.certificateFile, pair.keyFile, error), 0);
    EXPECT_NE(error.find("only one of"), std::string::npos) << error;
}

}  // namespace
