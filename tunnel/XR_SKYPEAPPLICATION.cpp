/*
 * Carries one application's side of the text protocol with the driver. It registers the
 * application name with CREATE, confirms it and polls CONNECTABLE, sends connect requests, and
 * turns APPLICATION notifications into changes to its stream table. A STREAMS list is reconciled
 * against the table: known streams are marked seen, and new ones are created when the mode's
 * contact and count rules allow. Others are told to disconnect and remembered as refused, and
 * streams no longer listed are dropped. Dropped streams leave null slots, so the other streams
 * keep their slot index until the table is cleared. In client mode every created or dropped stream
 * is also reported to gate, which onTimer ticks.
 */
#include "tunnel/XR_SKYPEAPPLICATION.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Trace.h"
#include "skype/XR_SKYPECOM.h"
#include "skype/XR_SKYPEMODEL.h"
#include "support/CQuillonPropaty.h"
#include "support/copyCut.h"
#include "support/leadingNumber.h"
#include "support/nextToken.h"
#include "tunnel/eventLine.h"

namespace {

// Indexed by the application index (displayName(index)), not by stream slot.
constexpr int kSlotCount = 5;
const char* const kDisplayNames[kSlotCount] = {"ＦＴＰ", "設定１", "設定２", "設定３", "設定４"};

constexpr char kConnectable[] = "CONNECTABLE";
constexpr char kConnecting[] = "CONNECTING";
constexpr char kStreams[] = "STREAMS";
constexpr char kSending[] = "SENDING";
constexpr char kReceived[] = "RECEIVED";
constexpr char kDatagram[] = "DATAGRAM";
constexpr char kRead[] = "READ";

constexpr char kLineConnected[] = "で接続";
constexpr char kLineClosed[] = "を切断";
constexpr char kLineRefused[] = "を切断(拒否）";  // fixed text
constexpr char kLineCancelled[] = "をキャンセル";

// The event line of one step of a stream's life: opened, closed, refused or
// cancelled (outcome is one of the kLine texts above).
void writeStreamLine(const char* slotName, const char* user, int id, const char* outcome) {
    writeEventLine(kEventLevel,
                   "%s用 Skype STREAM は %s と　ID=%d %s",  // fixed text
                   slotName, user, id, outcome);
}

bool startsWith(const char* text, const char* keyword) {
    return std::strncmp(text, keyword, std::strlen(keyword)) == 0;
}

// The text `skip` characters into `text` (a keyword's length plus the one
// character after it, normally a blank, which is not examined); empty when
// the text ends before that.
const char* after(const char* text, size_t skip) {
    // strnlen is bounded by skip, so a short text is never read past its terminator. Example: for
    // "STREAMS a:1", sizeof kStreams is 8 (7 letters plus terminator), so the result is "a:1";
    // "STREAMS" alone gives "".
    const size_t length = strnlen(text, skip);
    return length < skip ? "" : text + skip;
}

int sendCommand(const char* command) {
    return XR_SKYPECOM::getInstance()->sendCommand(command);
}

}  // namespace

XR_SKYPEAPPLICATION::XR_SKYPEAPPLICATION() {
    copyCut(name, sizeof name, "XR_SKYPEAPPLICATION");  // fixed text
}

XR_SKYPEAPPLICATION::~XR_SKYPEAPPLICATION() = default;

const char* XR_SKYPEAPPLICATION::displayName(int slot) {
    // An out-of-range index gives an empty name instead of reading past the table.
    return slot >= 0 && slot < kSlotCount ? kDisplayNames[slot] : "";
}

void XR_SKYPEAPPLICATION::setApplicationName(const char* value) {
    copyCut(applicationName, sizeof applicationName, value);
}

XR_SKYPESTREAM* XR_SKYPEAPPLICATION::getStream(size_t slot) const {
    // nullptr both for an index past the end and for a slot emptied by dropStream.
    return slot < streams.size() ? streams[slot].get() : nullptr;
}

// --- registration and replies -------------------------------------------------

void XR_SKYPEAPPLICATION::createApplication() {
    platform::trace("XR_A2AMODEL::createApplication() appname=%s\n", applicationName);
    // An unnamed application sends nothing, so createCommand stays empty and
    // replyCreateApplication matches no line.
    if (applicationName[0] == '\0') {
        return;
    }
    // Kept so the driver's echoed reply can be matched.
    std::snprintf(createCommand, sizeof createCommand, "CREATE APPLICATION %s", applicationName);
    sendCommand(createCommand);
}

int XR_SKYPEAPPLICATION::replyCreateApplication(const char* line) {
    platform::trace("XR_SKYPEAPPLICATION::replyCreateApplication(%s)\n", line);
    // A line that is not this application's echoed CREATE returns 0, so XR_A2AMODEL offers it to
    // the next application.
    if (createCommand[0] == '\0' || std::strncmp(line, createCommand, kCommandChars) != 0) {
        return 0;
    }
    platform::trace("CREATE REPLY OK \n");  // fixed text
    // Registration enables the CONNECTABLE poll in onTimer; the first query is sent now rather
    // than at the next poll.
    state = kRegistered;
    char command[kCommandChars];
    std::snprintf(command, sizeof command, "GET APPLICATION %s CONNECTABLE", applicationName);
    sendCommand(command);
    return 1;
}

void XR_SKYPEAPPLICATION::replyAlterApplication(const char* rest) {
    char expected[kCommandChars];
    // The reply is matched against CONNECT for the last user passed to connect, comparing only the
    // formatted length.
    const int length = std::snprintf(expected, sizeof expected, "CONNECT %s", connectUser);
    if (std::strncmp(rest, expected, static_cast<size_t>(length)) == 0) {
        platform::trace("CONNECT REPLY OK\n");
        return;
    }
    if (startsWith(rest, kRead)) {
        // The text after the keyword and one more character goes to every non-empty slot, not only
        // to one stream.
        const char* reply = after(rest, sizeof kRead);
        for (auto& stream : streams) {
            if (stream != nullptr) {
                stream->repRead(reply);
            }
        }
    }
    // Replies to WRITE, DISCONNECT and the like need nothing.
}

// --- notifications ------------------------------------------------------------

void XR_SKYPEAPPLICATION::application(const char* rest) {
    if (applicationName[0] == '\0') {
        // Without a name the notification could match no command this application sent.
        return;  // an unnamed slot takes no notification
    }
    if (startsWith(rest, kConnectable)) {
        platform::trace("APPLICATION xxxx CONNECTABLE メッセージを受信しました\n");
        // Reported under this application's index.
        XR_SKYPEMODEL::getInstance()->setConnectable(index, after(rest, sizeof kConnectable));
    } else if (startsWith(rest, kConnecting)) {
        platform::trace("APPLICATION appname CONNECTING メッセージを受信しました\n");
    } else if (startsWith(rest, kStreams)) {
        // Each handler gets the whole text for its error traces and the part after the keyword to
        // parse.
        onStreams(rest, after(rest, sizeof kStreams));
    } else if (startsWith(rest, kSending)) {
        onSending(rest, after(rest, sizeof kSending));
    } else if (startsWith(rest, kReceived)) {
        onReceived(rest, after(rest, sizeof kReceived));
    } else if (startsWith(rest, kDatagram)) {
        onDatagram(rest, after(rest, sizeof kDatagram));
    } else {
        platform::trace("書式エラー：ここにはこないはず\n");
    }
}

void XR_SKYPEAPPLICATION::onStreams(const char* rest, const char* list) {
    char scratch[kTokenSize];
    // Reads one token only to test whether the list is empty; a null result means no stream
    // remains.
    if (nextToken(list, scratch, sizeof scratch) == nullptr) {
        // Empty list: every stream is gone, and so are the slots.
        for (size_t slot = 0; slot < streams.size(); ++slot) {
            if (streams[slot] != nullptr) {
                dropStream(slot, kLineClosed);
            }
        }
        // After every drop the table itself is cleared, so slot indices start from 0 again; the
        // refused list goes too and the state returns to registered.
        streams.clear();
        refused.clear();
        state = kRegistered;
        notifyStreamChange();
        platform::trace("!!STREAM ALL DISCONNECT DETECT!\n");
        return;
    }

    std::vector<StreamEntry> entries;
    const char* position = list;
    // Entries have the form user:id, separated by commas.
    while (position != nullptr) {
        char userText[kTokenSize];
        char idText[kTokenSize];
        const char* afterUser = nextToken(position, userText, sizeof userText, ':');
        if (afterUser == nullptr) {
            platform::trace("XR_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n", rest);
            // Parsing is finished before any seen flag changes, so a bad entry leaves every stream
            // in place.
            return;  // the whole notification is abandoned, nothing changed
        }
        position = nextToken(afterUser, idText, sizeof idText, ',');
        StreamEntry entry{};
        copyCut(entry.user, sizeof entry.user, userText);
        entry.id = static_cast<int>(leadingNumber(idText));
        platform::trace("CONNECT USERID=%s, ID=%d\n", entry.user, entry.id);
        entries.push_back(entry);
    }

    // Mark and sweep: each flag is cleared here, set for each listed stream below, and unmarked
    // streams are dropped at the end.
    for (auto& stream : streams) {
        if (stream != nullptr) {
            stream->setSeen(0);
        }
    }

    CQuillonPropaty* settings = CQuillonPropaty::getInstance();
    std::vector<std::string> stillRefused;
    for (const StreamEntry& entry : entries) {
        bool known = false;
        for (auto& stream : streams) {
            if (stream != nullptr && stream->getStreamId() == entry.id &&
                std::strncmp(stream->getPeerUser(), entry.user, kUserChars) == 0) {
                stream->setSeen(1);
                known = true;
                break;
            }
        }
        if (known) {
            continue;
        }
        char key[kUserChars + 16];
        // The refused key, e.g. "bob:3".
        std::snprintf(key, sizeof key, "%s:%d", entry.user, entry.id);
        // A refused stream still listed is carried over without a second command or line; one the
        // driver no longer lists drops out as refused is rebuilt.
        if (std::find(refused.begin(), refused.end(), key) != refused.end()) {
            stillRefused.emplace_back(key);
            continue;  // asked to close already; the driver has not caught up
        }
        // A Client serves its own user's FTP client: only the contact it is
        // set to talk to may carry that client's session (with ENABLEUSER a
        // Server may accept any contact, a Client still only the selected one).
        const bool clientMode = settings != nullptr && settings->getAppMode() != 0;
        // A nonzero app mode is client mode.
        const bool contactOk = clientMode
                                   ? XR_SKYPEMODEL::getInstance()->isSelectedUser(entry.user) == 1
                                   : XR_SKYPEMODEL::getInstance()->isAcceptable(entry.user) == 1;
        const bool acceptable =
            contactOk && settings != nullptr && settings->isApplicationEnabled(index) == 1;
        // acceptsStream runs only for an acceptable contact, so in client mode a request is used
        // up only by a stream that can be kept.
        if (acceptable && acceptsStream(entry.user, clientMode)) {
            createStream(entry.user, entry.id);
            notifyStreamChange();
            continue;
        }
        char command[kCommandChars];
        XR_SKYPESTREAM::formatDisconnectCommand(command, sizeof command, applicationName,
                                                entry.user, entry.id);
        // A stream not taken is told to disconnect, and its key is remembered so the next STREAMS
        // does not refuse it again.
        sendCommand(command);
        writeStreamLine(displayName(index), entry.user, entry.id, kLineRefused);
        stillRefused.emplace_back(key);
    }
    // Only the most recently appended kMaxRefusedRemembered keys are kept; older ones are cut from
    // the front.
    if (stillRefused.size() > kMaxRefusedRemembered) {
        stillRefused.erase(stillRefused.begin(),
                           stillRefused.end() - static_cast<long>(kMaxRefusedRemembered));
    }
    refused = std::move(stillRefused);

    bool dropped = false;
    // A dropped stream leaves its slot null; the listeners are told once, however many went.
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        if (streams[slot] != nullptr && streams[slot]->getSeen() == 0) {
            dropStream(slot, kLineClosed);
            dropped = true;
        }
    }
    if (dropped) {
        notifyStreamChange();
    }
}

bool XR_SKYPEAPPLICATION::acceptsStream(const char* user, bool clientMode) {
    if (clientMode) {
        // The gate's first stream while the table has no slot at all (an
        // emptied slot still counts); further ones only as asked for, each
        // request good for one stream.
        const bool asked = gate.takeRequest(user) == 1;
        return asked || streams.empty();
    }
    CQuillonPropaty* settings = CQuillonPropaty::getInstance();
    const bool several = settings != nullptr && settings->isMultiPeerAllowed() == 1;
    if (!several) {
        // Without multi-peer a server keeps a single slot, whoever the contact.
        return streams.empty();
    }
    // The cap is per contact: streams of other users do not count toward kMaxSessions.
    if (streamsOf(user) >= kMaxSessions) {
        writeEventLine(kEventLevel, "%s用 Skype STREAM は %s と: 同時セッションは%d件までです",
                       displayName(index), user, kMaxSessions);
        return false;
    }
    return true;
}

int XR_SKYPEAPPLICATION::streamsOf(const char* user) const {
    int count = 0;
    for (const auto& stream : streams) {
        // Null slots are skipped; names are compared up to kUserChars characters.
        if (stream != nullptr && std::strncmp(stream->getPeerUser(), user, kUserChars) == 0) {
            ++count;
        }
    }
    return count;
}

void XR_SKYPEAPPLICATION::onSending(const char* rest, const char* list) {
    char scratch[kTokenSize];
    // An empty SENDING list lets every stream write again.
    if (nextToken(list, scratch, sizeof scratch) == nullptr) {
        // The driver has sent everything this application wrote.
        for (auto& stream : streams) {
            if (stream != nullptr) {
                stream->resumeWriting();
            }
        }
        platform::trace("!!STREAM SENDING ALL CLEAR DETECT!\n");
        return;
    }
    const char* position = list;
    while (position != nullptr) {
        char userText[kTokenSize];
        char idText[kTokenSize];
        char countText[kTokenSize];
        // Entries have the form user:id=count, separated by blanks; a missing part abandons the
        // rest of the list.
        const char* afterUser = nextToken(position, userText, sizeof userText, ':');
        if (afterUser == nullptr) {
            platform::trace("XR_SKYPEAPPLICATION::application(%s)書式エラーユーザ名なし\n", rest);
            return;
        }
        const char* afterId = nextToken(afterUser, idText, sizeof idText, '=');
        if (afterId == nullptr) {
            platform::trace("XR_SKYPEAPPLICATION::application(%s)書式エラー IDなし\n", rest);
            return;
        }
        position = nextToken(afterId, countText, sizeof countText, ' ');
        const int id = static_cast<int>(leadingNumber(idText));
        for (auto& stream : streams) {
            if (stream != nullptr && stream->getStreamId() == id &&
                std::strncmp(stream->getPeerUser(), userText, kUserChars - 1) == 0) {
                platform::trace("XR_SKYPESTREAM::repSending(%d)\n",
                                static_cast<int>(leadingNumber(countText)));
            }
        }
    }
}

void XR_SKYPEAPPLICATION::onReceived(const char* rest, const char* list) {
    char scratch[kTokenSize];
    if (nextToken(list, scratch, sizeof scratch) == nullptr) {
        platform::trace("XR_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n");  // fixed text
        return;
    }
    // Only the first entry's user and id are kept; later entries are parsed just to check their
    // form.
    char firstUser[kUserChars] = {};
    int firstId = 0;
    bool first = true;
    const char* position = list;
    while (position != nullptr) {
        char userText[kTokenSize];
        char idText[kTokenSize];
        char countText[kTokenSize];
        const char* afterUser = nextToken(position, userText, sizeof userText, ':');
        if (afterUser == nullptr) {
            platform::trace("書式エラー:APPLICATION RECEIVED %s\n", rest);
            return;
        }
        const char* afterId = nextToken(afterUser, idText, sizeof idText, '=');
        if (afterId == nullptr) {
            platform::trace("書式エラー\n");
            return;
        }
        position = nextToken(afterId, countText, sizeof countText);
        if (first) {
            copyCut(firstUser, sizeof firstUser, userText);
            firstId = static_cast<int>(leadingNumber(idText));
            first = false;
        }
    }
    // One read per notification; the driver tells again while more wait.
    char command[kCommandChars];
    // Example: for entries alice:2=100 and bob:5=20 the command reads READ alice:2.
    std::snprintf(command, sizeof command, "ALTER APPLICATION %s READ %s:%d", applicationName,
                  firstUser, firstId);
    sendCommand(command);
}

void XR_SKYPEAPPLICATION::onDatagram(const char* rest, const char* text) {
    char userText[kTokenSize];
    char idText[kTokenSize];
    char dataText[kTokenSize];
    // A datagram is split into user:id=data, and a trace is written when a part is missing.
    const char* position = nextToken(text, userText, sizeof userText, ':');
    if (position != nullptr) {
        position = nextToken(position, idText, sizeof idText, '=');
    }
    if (position != nullptr) {
        position = nextToken(position, dataText, sizeof dataText);
    }
    if (position == nullptr) {
        platform::trace("書式エラー:APPLICATION DATAGRAM %s\n", rest);
    }
}

// --- streams ------------------------------------------------------------------

XR_SKYPESTREAM* XR_SKYPEAPPLICATION::createStream(const char* user, int id) {
    platform::trace("XR_SKYPEAPPLICATION::createStream(%s, %d)", user, id);
    // A Client's streams are its gate's: they take their FTP clients from
    // the gate's listener.
    CQuillonPropaty* settings = CQuillonPropaty::getInstance();
    // Client mode is read from the settings at each creation.
    const bool gateSession = settings != nullptr && settings->getAppMode() != 0;
    auto stream =
        std::make_unique<XR_SKYPESTREAM>(user, id, applicationName, index, nullptr, gateSession);
    // The pointer is taken before the move, since the unique_ptr is empty afterwards.
    XR_SKYPESTREAM* created = stream.get();
    bool placed = false;
    // The first null slot is reused, so the other streams keep their slots; otherwise the stream
    // is appended.
    for (auto& slot : streams) {
        if (slot == nullptr) {
            slot = std::move(stream);
            placed = true;
            break;
        }
    }
    if (!placed) {
        streams.push_back(std::move(stream));
    }
    // The stream is already in the table when the gate learns of it; addStream may hand it a
    // queued client at once.
    if (gateSession) {
        gate.addStream(*created);
    }
    state = kStreamCreated;
    writeStreamLine(displayName(index), user, id, kLineConnected);
    return created;
}

void XR_SKYPEAPPLICATION::dropStream(size_t slot, const char* verb) {
    XR_SKYPESTREAM& stream = *streams[slot];
    gate.removeStream(stream);  // before its sockets close: a waiting client is kept
    stream.closeTcp();
    // Logged before reset, since the user and id come from the stream itself.
    writeStreamLine(displayName(index), stream.getPeerUser(), stream.getStreamId(), verb);
    // The slot is emptied, not erased, so the other slot indices stay put.
    streams[slot].reset();
}

void XR_SKYPEAPPLICATION::notifyStreamChange() {
    for (XR_SKYPEAPPLICATIONLISTENER* listener : listeners) {
        listener->notifyStreamChange();
    }
}

void XR_SKYPEAPPLICATION::connect(const char* user) {
    if (applicationName[0] == '\0') {
        return;  // an unnamed slot would send a malformed command
    }
    // Kept for replyAlterApplication to match the driver's CONNECT reply.
    copyCut(connectUser, sizeof connectUser, user);
    // The request is noted before the command goes out, so it exists when the stream's STREAMS
    // entry arrives.
    gate.noteRequest(connectUser);
    std::snprintf(connectCommand, sizeof connectCommand, "ALTER APPLICATION %s CONNECT %s",
                  applicationName, connectUser);
    sendCommand(connectCommand);
}

int XR_SKYPEAPPLICATION::hasStream(const char* user) {
    for (auto& stream : streams) {
        // Compares one character fewer than kUserChars, like onSending.
        if (stream != nullptr && std::strncmp(stream->getPeerUser(), user, kUserChars - 1) == 0) {
            return 1;
        }
    }
    return 0;
}

void XR_SKYPEAPPLICATION::disconnectStreams() {
    // Only commands are sent here; each stream is dropped when a later STREAMS list no longer
    // names it.
    gate.shut();  // no new session from here on; the streams follow
    for (auto& stream : streams) {
        if (stream != nullptr) {
            char command[kCommandChars];
            XR_SKYPESTREAM::formatDisconnectCommand(command, sizeof command, applicationName,
                                                    stream->getPeerUser(), stream->getStreamId());
            sendCommand(command);
        }
    }
}

void XR_SKYPEAPPLICATION::closeAllStreams() {
    // kNotRegistered stops the CONNECTABLE poll until a CREATE reply registers again; the counter
    // restarts a full interval.
    state = kNotRegistered;
    connectableTicks = 0;
    // Local teardown: streams are dropped without a disconnect command, each with the cancelled
    // line.
    for (size_t slot = 0; slot < streams.size(); ++slot) {
        if (streams[slot] != nullptr) {
            dropStream(slot, kLineCancelled);
        }
    }
    streams.clear();
    refused.clear();
    // The last dropStream has already closed the listener through removeStream; shut also clears
    // outstanding requests.
    gate.shut();
    notifyStreamChange();
}

// --- timers and queries -------------------------------------------------------

void XR_SKYPEAPPLICATION::onTimer() {
    for (auto& stream : streams) {
        if (stream != nullptr) {
            stream->intervalTimer();
        }
    }
    // The gate ticks after every stream's timer has run.
    gate.tick();
    // The poll fires on every (kConnectablePollTicks + 1)th call; e.g. with a limit of 3, three
    // calls only count and the fourth sends.
    if (connectableTicks < kConnectablePollTicks) {
        ++connectableTicks;
        return;
    }
    connectableTicks = 0;
    if (state != kNotRegistered) {
        char command[kCommandChars];
        std::snprintf(command, sizeof command, "GET APPLICATION %s CONNECTABLE", applicationName);
        sendCommand(command);
    }
}

void XR_SKYPEAPPLICATION::reportTraffic() {
    if (applicationName[0] == '\0') {
        return;
    }
    double sent = 0;
    double received = 0;
    for (auto& stream : streams) {
        if (stream != nullptr) {
            // Each counter is read and reset, so a report covers only the bytes since the previous
            // report.
            sent += static_cast<unsigned>(stream->getBytesSent());
            stream->setBytesSent(0);
            received += static_cast<unsigned>(stream->getBytesReceived());
            stream->setBytesReceived(0);
        }
    }
    for (XR_SKYPEAPPLICATIONLISTENER* listener : listeners) {
        listener->notifyTraffic(index, sent, received);
    }
}

int XR_SKYPEAPPLICATION::isControlAccepting() {
    // A gate's stream waits for clients only while its gate listens.
    const bool gateListens = gate.isListening() == 1;
    // A gate stream counts only while its gate listens; a stream outside a gate counts on its own.
    for (auto& stream : streams) {
        if (stream != nullptr && stream->isControlAccepting() == 1 &&
            (gateListens || stream->isGateSession() == 0)) {
            return 1;
        }
    }
    return 0;
}

int XR_SKYPEAPPLICATION::isControlConnected() {
    for (auto& stream : streams) {
        if (stream != nullptr && stream->isControlConnected() == 1) {
            return 1;
        }
    }
    return 0;
}

int XR_SKYPEAPPLICATION::isPeerControlConnected() {
    for (auto& stream : streams) {
        if (stream != nullptr && stream->isPeerControlConnected() == 1) {
            return 1;
        }
    }
    return 0;
}

int XR_SKYPEAPPLICATION::isWriteInFlight() {
    for (auto& stream : streams) {
        // A stream that has written and is not yet ready again makes this 1; XR_A2AMODEL::pumpTick
        // holds the driver's notifications while any application says so.
        if (stream != nullptr && stream->getWriteReady() == 0) {
            return 1;
        }
    }
    return 0;
}
