/*
 * Resolves a host and port into socket addresses without blocking the loop: start() parses a
 * numeric address at once and otherwise hands the name to the C library's getaddrinfo_a, poll()
 * collects the result once the library finishes, and cancel() or the destructor stop or wait for a
 * running request. The host, service and hints live in the object because the pending request
 * points into them until it completes.
 */
#include "driver/xmpp/XmppAddressLookup.h"

#include <cstring>

XmppAddressLookup::~XmppAddressLookup() {
    // A request that could not be cancelled is still written by the library's thread, so teardown
    // blocks until it finishes, then poll() frees its result.
    if (running && !cancel()) {
        const gaicb* list[] = {&request};
        while (gai_error(&request) == EAI_INPROGRESS) {
            gai_suspend(list, 1, nullptr);
        }
        poll();
    }
}

bool XmppAddressLookup::start(const std::string& name, int port) {
    host = name;
    service = std::to_string(port);
    hints = addrinfo{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // With AI_NUMERICHOST this fails at once for a name instead of resolving it, so only a numeric
    // address finishes here.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
        take(list);
        freeaddrinfo(list);
        state = found.empty() ? State::kFailed : State::kDone;
        return true;
    }
    // A name: the lookup may take seconds, so it runs aside.
    hints.ai_flags = AI_NUMERICSERV;
    // The request keeps pointers into host, service and hints, so these must stay unchanged while
    // running is true.
    request = gaicb{};
    request.ar_name = host.c_str();
    request.ar_service = service.c_str();
    request.ar_request = &hints;
    gaicb* requests[] = {&request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        state = State::kFailed;
        return false;
    }
    running = true;
    state = State::kPending;
    return true;
}

XmppAddressLookup::State XmppAddressLookup::poll() {
    if (!running) {
        return state;
    }
    const int error = gai_error(&request);
    if (error == EAI_INPROGRESS) {
        return State::kPending;
    }
    running = false;
    if (error == 0 && request.ar_result != nullptr) {
        take(request.ar_result);
        freeaddrinfo(request.ar_result);
        request.ar_result = nullptr;
    }
    state = found.empty() ? State::kFailed : State::kDone;
    return state;
}

bool XmppAddressLookup::cancel() {
    if (!running) {
        return true;
    }
    const int result = gai_cancel(&request);
    // The library's thread still works on the request: running stays true so a later poll()
    // completes it.
    if (result == EAI_NOTCANCELED) {
        return false;
    }
    if (result == EAI_ALLDONE) {
        poll();  // done meanwhile: its result is freed
    }
    running = false;
    state = State::kFailed;
    return true;
}

void XmppAddressLookup::take(addrinfo* list) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // A longer address would overrun Address's storage, so it is skipped rather than
        // truncated.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Address address;
        std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        address.family = a->ai_family;
        found.push_back(address);
    }
}
