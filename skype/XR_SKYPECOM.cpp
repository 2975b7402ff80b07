/*
 * Keeps the single link to the driver. attachWindow makes a hidden window whose procedure,
 * skypeWndProc, passes attach messages, copy-data blocks and timer ticks back to the instance from
 * getInstance. Discovery goes out through the transport only while skypeWindow is 0. An attach
 * message with code 0 stores the driver's handle there, and only blocks from that handle are
 * classified by their first word and handed to every listener. A failed send clears skypeWindow
 * and the status, so the next timer tick discovers again.
 */
#include "skype/XR_SKYPECOM.h"

#include <algorithm>
#include <cstring>

#include "platform/Trace.h"
#include "skype/DriverTransport.h"
#include "support/XR_EVENTLOG.h"

namespace {

// Made by the first getInstance and deleted by releaseInstance; any later getInstance builds a new
// link.
XR_SKYPECOM* gInstance = nullptr;
// The rediscovery timer is started by the first message the window procedure
// receives; it dies with the window, so a window created later starts its own.
bool gTimerStarted = false;
// The module of this process, handed to the hidden window.
constexpr ModuleHandle kProcessModule = 1;

struct Keyword {
    const char* word;
    int action;
};
// kIgnore and kIgnoreQuietly call no listener method, yet they count as a match, so a line
// starting with CALL skips the trace for unsupported lines.
enum Action { kA2A, kIgnore, kCurrentUser, kUserStatus, kUsers, kUser, kIgnoreQuietly };
// The first match wins: USERSTATUS and USERS must come before USER.
constexpr Keyword kKeywords[] = {
    {"CREATE", kA2A},
    {"DELETE", kA2A},
    {"ALTER", kA2A},
    {"APPLICATION", kA2A},
    {"CONNSTATUS", kIgnore},
    {"CURRENTUSERHANDLE", kCurrentUser},
    {"USERSTATUS", kUserStatus},
    {"USERS", kUsers},
    {"USER", kUser},
    {"CALL", kIgnoreQuietly},
};

}  // namespace

XR_SKYPECOM* XR_SKYPECOM::getInstance() {
    if (gInstance == nullptr) {
        gInstance = new XR_SKYPECOM();
    }
    return gInstance;
}

void XR_SKYPECOM::releaseInstance() {
    delete gInstance;
    gInstance = nullptr;
}

bool XR_SKYPECOM::hasInstance() {
    return gInstance != nullptr;
}

// DriverTransport registers the same attach name for the message it delivers attaches with, and
// onAttachMessage compares against the id stored here.
XR_SKYPECOM::XR_SKYPECOM() {
    // Eleven characters plus the NUL fill name[12] exactly.
    std::strcpy(name, "XR_SKYPECOM");  // fixed text
    sendTrace[0] = '\0';
    receiveTrace[0] = '\0';
    attachMessage = XR_WINDOW::registerWindowMessage("SkypeControlAPIAttach");
    platform::trace("RegisterWindowMessage(Get SkypeControlAPIAttach Message):message=%x\n",
                    attachMessage);
    discoverMessage = XR_WINDOW::registerWindowMessage("SkypeControlAPIDiscover");
    platform::trace("RegisterWindowMessage(Get SkypeControlAPIDiscover):message=%x\n",
                    discoverMessage);
}

// The window itself stays (it belongs to its owner); only the object that
// made it goes.
XR_SKYPECOM::~XR_SKYPECOM() {
    window.reset();
    listeners.clear();
}

void XR_SKYPECOM::setTransport(SkypeTransport* replacement) {
    transport = replacement;
}

// A transport given to setTransport wins. Otherwise the DriverTransport is made on first need and
// kept for the link's lifetime, so its connection and queued frames last between calls.
SkypeTransport& XR_SKYPECOM::getTransport() {
    if (transport != nullptr) {
        return *transport;
    }
    if (!driverTransport) {
        driverTransport = std::make_unique<DriverTransport>();
    }
    return *driverTransport;
}

void XR_SKYPECOM::setEventLineObserver(std::function<void(int, const char*)> observer) {
    eventObserver = std::move(observer);
}

void XR_SKYPECOM::writeEvent(int level, const char* text) {
    if (eventObserver) {
        eventObserver(level, text);
    }
    XR_EVENTLOG::getInstance()->write(level, text);
}

// The window is made before broadcastMessage because discovery passes ownWindow as the window the
// attach answer is delivered to.
void XR_SKYPECOM::attachWindow(WindowHandle parent) {
    parentWindow = parent;
    window = std::make_unique<XR_WINDOW>(parent, kWindowClassName, nullptr, &skypeWndProc);
    window->setInstance(kProcessModule);
    window->registerClass();  // a failure is reported there and does not stop the link
    ownWindow = window->createWindow();
    platform::trace("Message to skype(0):skypeControlAPIDiscover\n");
    broadcastMessage();
}

void XR_SKYPECOM::addListener(XR_SKYPECOMUSER* listener) {
    listeners.push_back(listener);
}

// Returns at once while attached, so the ticks every 5000 ms send nothing then; once a failed send
// has set skypeWindow back to 0, the next tick asks again.
void XR_SKYPECOM::broadcastMessage() {
    if (skypeWindow != 0) {
        return;
    }
    const int ret = getTransport().broadcastDiscover(ownWindow, discoverMessage);
    platform::trace("●<-broadcastMessage() to skype ret=%d\n", ret);
}

void XR_SKYPECOM::notifyStatus() {
    // By index: a listener may register another one while it is called.
    for (size_t i = 0; i < listeners.size(); ++i) {
        if (listeners[i] != nullptr) {
            listeners[i]->notifyConnectStatsuChange(attachStatus);
        }
    }
}

int XR_SKYPECOM::sendCommand(const char* text) {
    if (text == nullptr) {
        text = "";
    }
    return sendCommand(text, std::strlen(text));
}

// byteCount counts the NUL too: "PING" with length 4 goes out as a 5-byte block.
int XR_SKYPECOM::sendCommand(const char* text, size_t length) {
    CopyDataBlock block;
    block.tag = 0;
    block.byteCount = static_cast<uint32_t>(length + 1);
    block.data = text;
    // The trace copy stops at 512 bytes, and sendTrace has room for the NUL at index 512; %.*s
    // stops at that NUL, so a 20 KB line shows only its start.
    const size_t shown = std::min(length, static_cast<size_t>(kTraceCopyBytes));
    std::memcpy(sendTrace, text, shown);
    sendTrace[shown] = '\0';
    platform::trace("<-(%u): %.*s\n", static_cast<unsigned>(block.tag),
                    static_cast<int>(block.byteCount), sendTrace);
    // While not attached, skypeWindow is 0, and DriverTransport returns 0 for target 0, so the
    // send takes the failure path below.
    const WindowResult result = getTransport().sendCopyData(skypeWindow, ownWindow, block);
    if (result != 0) {
        return static_cast<int>(result);
    }
    platform::trace("Message to skype failure!!! ret=%d\n", static_cast<int>(result));
    platform::trace("XR_SKYPECOM::sendCommand() attach status -> SKYPECONTROLAPI_NO_ATTACH\n");
    skypeWindow = 0;
    attachStatus = SKYPECONTROLAPI_NO_ATTACH;
    writeEvent(XR_EVENTLOG::kEvent, kSendFailedEventLine);
    notifyStatus();
    return 0;
}

// Static, so it reaches the link only through getInstance. The first message of any kind starts
// the rediscovery timer, and kDestroy clears the flag so that a later window starts its own.
WindowResult XR_SKYPECOM::skypeWndProc(WindowHandle hwnd, unsigned message, WindowParam first,
                                       WindowLParam second) {
    if (!gTimerStarted) {
        gTimerStarted = true;
        XR_WINDOW::setTimer(hwnd, kRediscoveryTimerId, kRediscoveryPeriodMs);
    }
    switch (message) {
        case windowmsg::kDestroy:
            platform::trace("XR_SKYPECOM::skypeWndProc() WM_DESTROY MESSAGE\n");
            gTimerStarted = false;
            XR_WINDOW::postQuitMessage(0);
            return 0;
        case windowmsg::kCopyData:
            // The first parameter is the sender's handle, which onCopyData checks against
            // skypeWindow.
            return getInstance()->onCopyData(static_cast<WindowHandle>(first),
                                             reinterpret_cast<const CopyDataBlock*>(second));
        case windowmsg::kTimer:
            getInstance()->broadcastMessage();
            return 0;
        default: {
            const int handled = getInstance()->onAttachMessage(message, first, second);
            if (handled == 0) {
                return XR_WINDOW::defWindowProc(hwnd, message, first, second);
            }
            return handled;
        }
    }
}

// first carries the driver's handle and second the attach code. Only code 0 stores the handle.
// Code 1 does not lower an attachment that has already succeeded. Codes 2, 3 and 0x8001 change
// only the status and leave skypeWindow as it was. An unknown code changes nothing but is still
// reported and counted as handled.
int XR_SKYPECOM::onAttachMessage(unsigned message, WindowParam first, WindowLParam second) {
    if (message != attachMessage) {
        return 0;
    }
    switch (second) {
        case 0:
            platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle=%x\n",
                            static_cast<unsigned>(first));
            attachStatus = SKYPECONTROLAPI_ATTACH_SUCCESS;
            skypeWindow = static_cast<WindowHandle>(first);
            break;
        case 1:
            if (attachStatus != SKYPECONTROLAPI_ATTACH_SUCCESS) {
                attachStatus = SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION;
            }
            platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION\n");
            break;
        case 2:
            platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTACH_REFUSE\n");
            attachStatus = SKYPECONTROLAPI_ATTACH_REFUSED;
            break;
        case 3:
            platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTCH_NOT_AVAILABLE\n");  // fixed text
            attachStatus = SKYPECONTROLAPI_ATTACH_NOT_AVAILABLE;
            break;
        case 0x8001:
            attachStatus = SKYPECONTROLAPI_ATTACH_API_AVAILABLE;
            platform::trace("CTLAPI->:SKYPECONTROLAPI_ATTCH_API_AVAILABLE\n");  // fixed text
            break;
        default:
            break;
    }
    // Listeners hear the current status after every attach message, even an unchanged one.
    notifyStatus();
    platform::trace("**MSG OWARI\n");  // fixed text
    return 1;
}

int XR_SKYPECOM::onCopyData(WindowHandle sender, const CopyDataBlock* block) {
    // Drops blocks from any other handle, including late ones from a closed connection, since
    // DriverTransport names each connection with a new handle.
    if (sender != skypeWindow || skypeWindow == 0 || block == nullptr) {
        return 0;
    }
    const size_t shown = std::min<size_t>(block->byteCount, kTraceCopyBytes);
    if (shown > 0 && block->data != nullptr) {
        std::memcpy(receiveTrace, block->data, shown);
    }
    receiveTrace[shown] = '\0';
    platform::trace("->(%u): %.*s\n", static_cast<unsigned>(block->tag),
                    static_cast<int>(block->byteCount), receiveTrace);
    if (block->byteCount != 0 && block->data != nullptr) {
        parseNotification(static_cast<const char*>(block->data),
                          static_cast<int>(block->byteCount));
    }
    return 1;
}

// The length counts the terminating NUL, as sendCommand's blocks do.
void XR_SKYPECOM::parseNotification(const char* line) {
    if (line != nullptr) {
        parseNotification(line, static_cast<int>(std::strlen(line) + 1));
    }
}

void XR_SKYPECOM::parseNotification(const char* text, int length) {
    if (text == nullptr || length <= 0) {
        return;
    }
    // Keywords are compared as prefixes in table order, and the first match ends the search. For
    // example, "USERSTATUS ONLINE" reaches notifyCurrentUserOnlineStatus with rest "ONLINE" and
    // never reaches notifyUser.
    for (const Keyword& keyword : kKeywords) {
        const size_t size = std::strlen(keyword.word);
        if (std::strncmp(text, keyword.word, size) != 0) {
            continue;
        }
        // The text after the keyword starts one character after it; a line
        // that ends at the keyword gives an empty text.
        const char* rest = text[size] == '\0' ? text + size : text + size + 1;
        for (size_t i = 0; i < listeners.size(); ++i) {
            XR_SKYPECOMUSER* listener = listeners[i];
            if (listener == nullptr) {
                continue;
            }
            switch (keyword.action) {
                case kA2A:
                    // Application data gets the whole line, keyword included, not rest.
                    listener->notifyA2Adata(text);
                    break;
                case kCurrentUser:
                    listener->notifyCurrentUser(rest);
                    break;
                case kUserStatus:
                    listener->notifyCurrentUserOnlineStatus(rest);
                    break;
                case kUsers:
                    listener->notifyUsers(rest);
                    break;
                case kUser:
                    listener->notifyUser(rest);
                    break;
                default:
                    break;
            }
        }
        return;
    }
    // Only lines that match no keyword are traced here.
    platform::trace("未サポートの書式\n");
}
