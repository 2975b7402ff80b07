#include "ui/CMsg.h"

#include <cstdio>

#include "skype/AttachStatus.h"
#include "ui/WindowText.h"

namespace {
constexpr const char* kNotAttached = QT_TRANSLATE_NOOP("QuillonWindow", "通信ドライバと未接続");
constexpr const char* kPending = QT_TRANSLATE_NOOP("QuillonWindow", "通信ドライバと認証中");
constexpr const char* kRefused = QT_TRANSLATE_NOOP("QuillonWindow", "通信ドライバと切断中");
constexpr const char* kGateClosed = QT_TRANSLATE_NOOP("QuillonWindow", "Gateは閉じています");
constexpr const char* kGateOpen = QT_TRANSLATE_NOOP("QuillonWindow", "Gateは開いています");
// The open gate with its rates: the gate text, then KB/S sent and received.
constexpr const char* kGateOpenRates =
    QT_TRANSLATE_NOOP("QuillonWindow", "%s S:%.1f,R:%.1f [KB/S]");

// Cuts to the 100-byte field, never inside a UTF-8 character.
std::string cut(std::string value) {
    if (value.size() > CMsg::kMaxTextBytes) {
        size_t end = CMsg::kMaxTextBytes;
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) {
            --end;
        }
        value.resize(end);
    }
    return value;
}
}  // namespace

void CMsg::setTemporary(const char* value) {
    message = cut(value != nullptr ? value : "");
    text = message;
    messageTicks = kMessageTicks;
}

void CMsg::setFault(const char* value) {
    fault = cut(value != nullptr ? value : "");
}

void CMsg::tick() {
    if (messageTicks > 0) {
        text = message;
        --messageTicks;
        return;
    }
    switch (attachState) {
        case SKYPECONTROLAPI_NO_ATTACH:
            text = ui::windowTextUtf8(kNotAttached);
            return;
        case SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION:
            text = ui::windowTextUtf8(kPending);
            return;
        case SKYPECONTROLAPI_ATTACH_REFUSED:
            text = ui::windowTextUtf8(kRefused);
            return;
        case SKYPECONTROLAPI_ATTACH_SUCCESS:
            break;
        default:
            return;  // other states keep the line as it is
    }
    if (gateOpen == 0) {
        text = ui::windowTextUtf8(kGateClosed);
        return;
    }
    if (!fault.empty()) {
        text = fault;
        return;
    }
    const double sentKb = sendRate / kBytesPerKilobyte;
    const double receivedKb = receiveRate / kBytesPerKilobyte;
    if (sentKb > 0 || receivedKb > 0) {
        char buffer[kMaxTextBytes + 1];
        // The format is the translation's; it keeps the source's conversions
        // (the translations' test holds it to them).
        const std::string format = ui::windowTextUtf8(kGateOpenRates);
        std::snprintf(buffer, sizeof buffer, format.c_str(), ui::windowTextUtf8(kGateOpen).c_str(),
                      sentKb, receivedKb);
        text = buffer;
        return;
    }
    text = ui::windowTextUtf8(kGateOpen);
}
