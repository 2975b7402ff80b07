/*
 * Runs an interactive console against one account socket. run connects, sends a discover frame and
 * then turns the poll event loop: onSocket prints each frame the driver sends, and onInput turns
 * each input line into a text frame through sendLine. outstanding counts commands sent and drops
 * by one for each result frame. quietSinceMs marks when input ended or data last arrived. Together
 * these two decide when run stops after the input ends. askPaths sends GET commands of its own for
 * new stream keys, and these count in outstanding like typed lines.
 */
#include "driver/hub/DriverConsole.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/DriverSocket.h"

namespace df = platform::driverframe;

DriverConsole::DriverConsole(int inputFd, FILE* output, FILE* errors)
    : inputFd(inputFd), output(output), errors(errors) {}

// Closes the socket only if run obtained one; fd stays -1 otherwise.
DriverConsole::~DriverConsole() {
    if (fd >= 0) {
        ::close(fd);
    }
}

int DriverConsole::run(const std::string& socketPath) {
    fd = platform::driversocket::connectTo(socketPath);
    if (fd < 0) {
        std::fprintf(errors, "quillon-driver: cannot reach %s: %s\n", socketPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string discover = df::encodeDiscover();
    if (!platform::driversocket::writeAll(fd, discover.data(), discover.size(), 1000)) {
        std::fprintf(errors, "quillon-driver: cannot write to %s\n", socketPath.c_str());
        return 1;
    }
    loop.addReadWatch(fd, [this] { onSocket(); });
    const int inputWatch = loop.addReadWatch(inputFd, [this] { onInput(); });
    quietSinceMs = loop.clock().nowMs();
    // Each turn waits at most kIdleWaitMs, so the linger test below is checked again at least that
    // often even when nothing arrives. Example: if input ends at 5000 ms with every result in and
    // nothing more comes, run finishes on the first turn at or after 6000 ms.
    while (!done) {
        loop.runOnce(kIdleWaitMs);
        if (inputEnded && inputWatch != 0) {
            loop.removeWatch(inputWatch);
        }
        if (!done && inputEnded && outstanding == 0 &&
            loop.clock().nowMs() - quietSinceMs >= kLingerMs) {
            finish(0);
        }
    }
    return exitCode;
}

void DriverConsole::finish(int code) {
    exitCode = code;
    done = true;
}

void DriverConsole::onSocket() {
    char buffer[64 * 1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // EAGAIN and EINTR mean there is nothing to read yet. Zero bytes or any other error is taken
    // as the driver closing the connection, and run ends with code 0.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        std::fprintf(errors, "quillon-driver: the driver closed the connection\n");
        finish(0);
        return;
    }
    quietSinceMs = loop.clock().nowMs();
    size_t used = 0;
    // push returns how many bytes the reader took. Each turn feeds the rest and asks for at most
    // one frame, until every received byte has been taken.
    while (used < static_cast<size_t>(got)) {
        used += reader.push(buffer + used, static_cast<size_t>(got) - used);
        df::Frame frame;
        const auto result = reader.next(frame);
        if (result == platform::DriverFrameReader::Result::kError) {
            std::fprintf(errors, "quillon-driver: protocol error: %s\n",
                         reader.errorText().c_str());
            finish(1);
            return;
        }
        if (result != platform::DriverFrameReader::Result::kFrame) {
            continue;
        }
        if (frame.type == df::kAttach) {
            std::fprintf(output, "ATTACH %d\n", frame.word());
        } else if (frame.type == df::kResult) {
            // Never drops below zero, even if more result frames arrive than commands were sent.
            outstanding = outstanding > 0 ? outstanding - 1 : 0;
            if (frame.word() == 0) {
                std::fprintf(errors, "quillon-driver: command not taken (not attached)\n");
            }
        } else if (frame.type == df::kCopyData) {
            std::string_view text = frame.block();
            // The text is cut at the first NUL byte, so a terminator carried in the block is not
            // printed.
            const size_t nul = text.find('\0');
            if (nul != std::string_view::npos) {
                text = text.substr(0, nul);
            }
            std::fprintf(output, "-> %.*s\n", static_cast<int>(text.size()), text.data());
            askPaths(text);
        }
        std::fflush(output);
        if (done) {
            return;
        }
    }
}

void DriverConsole::askPaths(std::string_view text) {
    static constexpr std::string_view kHead = "APPLICATION ";
    static constexpr std::string_view kStreams = " STREAMS";
    if (text.substr(0, kHead.size()) != kHead) {
        return;
    }
    text.remove_prefix(kHead.size());
    const size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos) {
        return;
    }
    const std::string name(text.substr(0, blank));
    text.remove_prefix(blank);
    if (text.substr(0, kStreams.size()) != kStreams) {
        return;
    }
    text.remove_prefix(kStreams.size());
    if (!text.empty() && text.front() != ' ') {
        return;  // another word that starts with STREAMS
    }
    // Example: "APPLICATION chat STREAMS bob:1 carol:2" gives the name chat and the keys bob:1 and
    // carol:2. If bob:1 is remembered from the last list, only carol:2 is asked, and {bob:1,
    // carol:2} becomes the remembered set. A key repeated within one list is asked once.
    std::set<std::string> listed;
    std::vector<std::string> toAsk;
    auto known = askedPaths.find(name);
    while (!text.empty()) {
        text.remove_prefix(1);  // the blank before each key
        const std::string_view key = text.substr(0, text.find(' '));
        text.remove_prefix(key.size());
        if (key.empty() || !listed.insert(std::string(key)).second) {
            continue;
        }
        if (known == askedPaths.end() || known->second.count(std::string(key)) == 0) {
            toAsk.emplace_back(key);
        }
    }
    // Only the keys still listed are remembered: ids are not reused, so a
    // key that left the list never needs asking again.
    if (listed.empty()) {
        // An empty list forgets the application, so it no longer takes one of the
        // kMaxWatchedApplications places.
        askedPaths.erase(name);
    } else if (known != askedPaths.end()) {
        known->second = std::move(listed);
    } else if (askedPaths.size() < kMaxWatchedApplications) {
        askedPaths.emplace(name, std::move(listed));
    }
    for (const std::string& key : toAsk) {
        sendLine("GET APPLICATION " + name + " PATH " + key);
        // sendLine ends the console when a write fails; no further commands are sent after that.
        if (done) {
            return;
        }
    }
}

void DriverConsole::onInput() {
    char buffer[4096];
    const ssize_t got = ::read(inputFd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // At end of input, a last line without a newline is still sent.
    if (got <= 0) {
        if (!inputBuffer.empty()) {
            sendLine(std::move(inputBuffer));
            inputBuffer.clear();
        }
        inputEnded = true;
        quietSinceMs = loop.clock().nowMs();
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
            sendLine(std::move(inputBuffer));
            inputBuffer.clear();
        } else if (inputBuffer.size() < df::kMaxBlockBytes) {
            inputBuffer.push_back(buffer[i]);
        }
    }
}

void DriverConsole::sendLine(std::string line) {
    // A trailing CR is removed, so lines with CRLF endings are sent without it. Blank lines send
    // nothing and are not counted.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        return;
    }
    if (line.size() + 1 > df::kMaxBlockBytes) {
        std::fprintf(errors, "quillon-driver: line of %zu bytes is too long; not sent\n",
                     line.size());
        return;
    }
    const std::string frame = df::encodeText(line);
    if (!platform::driversocket::writeAll(fd, frame.data(), frame.size(), 1000)) {
        std::fprintf(errors, "quillon-driver: cannot send to the driver\n");
        finish(1);
        return;
    }
    // Counted only after a successful write, so a refused or unsent line never keeps run waiting.
    ++outstanding;
}
