#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/DriverFrame.h"
#include "platform/PollEventLoop.h"

// quillon-driver --console SOCKET: attaches to an account's socket as a
// gateway would, sends each line of its input as one command and prints what
// the driver says, one line each: "ATTACH <code>" for an attach message (the
// code as the driver sends it, 0 = success) and "-> <text>" for every reply
// and notification. Commands the driver did not take (result 0) are reported
// on standard error. Ends when the driver closes the connection, or shortly
// after the input ends once every command has its result.
//
// So that a person sees which way each stream goes, every
// "APPLICATION <name> STREAMS <list>" makes the console send
// "GET APPLICATION <name> PATH <key>" for each stream key of the list it has
// not asked about yet; the reply ("APPLICATION x PATH bob:1 within this
// driver") is printed like any other. These commands count like typed ones,
// so the console waits for their results before it ends. It remembers per
// application only the keys of the latest list.
class DriverConsole {
public:
    static constexpr int kLingerMs = 1000;   // quiet time after the input ends, for late replies
    static constexpr int kIdleWaitMs = 100;  // longest wait of one loop turn
    // Applications whose asked keys are remembered; a list of a further one
    // is asked about in full each time it comes.
    static constexpr size_t kMaxWatchedApplications = 64;

    DriverConsole(int inputFd, FILE* output, FILE* errors);
    ~DriverConsole();
    DriverConsole(const DriverConsole&) = delete;
    DriverConsole& operator=(const DriverConsole&) = delete;

    // Returns the process exit code: 0 after a normal end, 1 when the socket
    // could not be reached or the driver broke the protocol.
    int run(const std::string& socketPath);

private:
    void onSocket();
    void onInput();
    void sendLine(std::string line);
    // text is a notification of the driver: a STREAMS list makes it ask for
    // the paths of streams it has not asked about.
    void askPaths(std::string_view text);
    void finish(int code);

    int inputFd;
    FILE* output;
    FILE* errors;
    int fd = -1;
    platform::PollEventLoop loop;
    platform::DriverFrameReader reader;
    std::string inputBuffer;  // a partial line; at most one block
    bool inputEnded = false;
    int outstanding = 0;  // commands without a result yet (typed or asked by askPaths)
    // Per application: the keys of its latest STREAMS list, each asked once.
    std::map<std::string, std::set<std::string>> askedPaths;
    int64_t quietSinceMs = 0;
    int exitCode = 0;
    bool done = false;
};
