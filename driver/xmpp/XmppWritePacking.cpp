/*
 * Packs a WRITE's text into a payload led by a one-byte marker and unpacks it again: non-empty,
 * even-length lowercase hex crosses as the bytes it spells, and any other text crosses as it is.
 */
#include "driver/xmpp/XmppWritePacking.h"

namespace xmppwritepacking {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Only lowercase digits count, because unpacking always writes lowercase: upper-case hex stays
// text, so the far end gets back exactly the text that was sent.
int valueOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool packsAsBytes(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (char c : text) {
        if (valueOf(c) < 0) {
            return false;
        }
    }
    return true;
}

// "0aff" becomes kAsBytes and two bytes, three bytes in place of four characters; "0AFF" or "abc"
// goes as kAsText followed by the text.
std::string packed(std::string_view text) {
    std::string payload;
    if (!packsAsBytes(text)) {
        payload.reserve(text.size() + 1);
        payload += kAsText;
        payload += text;
        return payload;
    }
    payload.reserve(text.size() / 2 + 1);
    payload += kAsBytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        payload += static_cast<char>(valueOf(text[i]) * 16 + valueOf(text[i + 1]));
    }
    return payload;
}

bool unpacked(std::string_view payload, std::string& text) {
    text.clear();
    if (payload.empty()) {
        return false;
    }
    const std::string_view rest = payload.substr(1);
    if (payload[0] == kAsText) {
        text.assign(rest);
        return true;
    }
    // A payload whose first byte is neither marker is refused, with text left empty.
    if (payload[0] != kAsBytes) {
        return false;
    }
    text.reserve(rest.size() * 2);
    for (char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return true;
}

}  // namespace xmppwritepacking
