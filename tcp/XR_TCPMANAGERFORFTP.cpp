/*
 * Implements the FTP manager's overrides on top of the base steps. The control socket is created
 * when a connect request finds none, and is connected through the shared connectSocket. A single
 * data-link socket, made on first use by dataLink, is reused for each FTP data connection, either
 * as a listener on a free port or as an outgoing connection. Before a data link's worker starts,
 * armDataLinkTls sets it up with the session's TLS side, resuming the control socket's sessions.
 * closeAll tears down the control socket first, then the data link.
 */
#include "tcp/XR_TCPMANAGERFORFTP.h"

#include <cstring>

#include "platform/Trace.h"
#include "support/CQuillonPropaty.h"

XR_TCPMANAGERFORFTP::XR_TCPMANAGERFORFTP(int tunnelPort) : XR_TCPMANAGER(tunnelPort) {
    std::strcpy(name2, "XR_TCPMANAGERFORFTP");  // fixed text
}

void XR_TCPMANAGERFORFTP::closeAll() {
    XR_TCPMANAGER::closeAll();
    closeAndDestroy(dataLinkSocket);
}

int XR_TCPMANAGERFORFTP::notifyTcpConnectRequest(int requestPort, const char* host) {
    platform::trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", requestPort);  // fixed text
    platform::trace("port%d client sequence start\n", port);
    // The control socket is kept between requests and is only created when absent, as on the first
    // request or after closeAll or initialize destroyed it.
    if (!controlSocket) {
        platform::trace("port%d_client create start\n", port);
        controlSocket = std::make_unique<XR_SOCKETTCP>();
    }
    // Packets of this connection carry the tunnel port, wherever it goes.
    return connectSocket(*controlSocket, host, port, connectPortFor(host, requestPort));
}

void XR_TCPMANAGERFORFTP::notifyTcpDisconnect(int requestPort) {
    closeNow(controlSocket.get(), requestPort);
}

XR_SOCKETTCP& XR_TCPMANAGERFORFTP::dataLink() {
    if (!dataLinkSocket) {
        dataLinkSocket = std::make_unique<XR_SOCKETTCP>();
        // setControl(0) runs only on creation, so a reused data-link socket keeps its data-link
        // role.
        dataLinkSocket->setControl(0);
    }
    return *dataLinkSocket;
}

// Without a control socket no sessions are passed, a null host becomes an empty name, and
// dataLinkTls 0 leaves the link plain.
void XR_TCPMANAGERFORFTP::armDataLinkTls(XR_SOCKETTCP& socket, const char* host) {
    // The data links resume the control connection's session toward the
    // FTP server.
    socket.setTlsOnConnect(dataLinkTls,
                           controlSocket != nullptr ? controlSocket->getTlsSessions() : nullptr,
                           host != nullptr ? host : "");
}

int XR_TCPMANAGERFORFTP::openDataLinkServer(int dataPort, uint32_t bindAddress) {
    XR_SOCKETTCP& socket = dataLink();
    char host[kEventLineBytes] = {};
    CQuillonPropaty* settings = CQuillonPropaty::getInstance();
    // The host handed to TLS is the settings' real connect host when the configured server host
    // maps to one; with no settings instance the empty string is mapped instead, and the result is
    // cut to 99 characters.
    connectHostFor(settings != nullptr ? settings->getServerHost(kSettingsType) : "", host,
                   sizeof host);
    armDataLinkTls(socket, host);
    // A failed listen returns -1 before any worker starts or line is logged.
    if (socket.createServerSocketAnyPort(dataPort, bindAddress) == 0) {
        return -1;
    }
    socket.startThread();
    // getLocalPort reports the port actually bound, which the kernel chose.
    logEvent("データリンク待受作成: ポート番号=%d ", socket.getLocalPort());
    return socket.getLocalPort();
}

int XR_TCPMANAGERFORFTP::notifyDataLinkConnectRequest(int dataPort, const char* host) {
    platform::trace("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", dataPort);  // fixed text
    // A data link connects to the port its packets carry.
    armDataLinkTls(dataLink(), host);
    // This second dataLink() call returns the same socket that the first call created and set up.
    return connectSocket(dataLink(), host, dataPort, dataPort);
}

void XR_TCPMANAGERFORFTP::notifyDataLinkConnectReply(int requestPort, int code) {
    passConnectReply(dataLinkSocket.get(), requestPort, code);
}

void XR_TCPMANAGERFORFTP::notifyDataLinkDisconnect(int requestPort) {
    closeNow(dataLinkSocket.get(), requestPort);
}
