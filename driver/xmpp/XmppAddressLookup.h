#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

// The addresses of a host named by a peer or a server (a proxy's), found
// without blocking the loop: a numeric address at once, a name by the C
// library's asynchronous lookup, which the owner polls from its tick.
//
// The lookup's request is written by the library's own thread until it is
// done, so an object whose lookup could not be cancelled must live on until
// poll() says it is no longer pending (its owner keeps it aside); the
// destructor waits for such a lookup, which only a process's teardown does.
//
// Single-threaded use: every call on the loop's thread.
class XmppAddressLookup {
public:
    enum class State { kPending, kDone, kFailed };
    struct Address {
        sockaddr_storage address{};
        socklen_t length = 0;
        int family = 0;
    };

    XmppAddressLookup() = default;
    ~XmppAddressLookup();
    XmppAddressLookup(const XmppAddressLookup&) = delete;
    XmppAddressLookup& operator=(const XmppAddressLookup&) = delete;

    // false: the lookup could not even start.
    bool start(const std::string& host, int port);
    State poll();
    // Once done: in the order the library gives them, each taken once.
    std::vector<Address>& addresses() { return found; }
    // Stops a pending lookup. true: nothing runs any more; false: it goes
    // on, and the object must be kept until poll() is no longer pending.
    bool cancel();

private:
    void take(addrinfo* list);

    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    bool running = false;
    State state = State::kFailed;
    std::vector<Address> found;
};
