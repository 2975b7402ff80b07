#pragma once

#include <string>

// The status-line texts for failures of the open gate, in the window's
// language. Each ends in "!" (the translations too), which the panels show
// white on red.
namespace ui {

// The Client's listener could not be opened on `port` (errno `error`).
std::string listenFailureText(int port, int error);
// The Server could not reach its FTP server at host:port (errno `error`).
std::string serverConnectFailureText(const std::string& host, int port, int error);
// The peer answered that it could not reach its FTP server.
std::string peerConnectFailureText();

}  // namespace ui
