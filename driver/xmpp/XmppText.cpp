/*
 * Small text codings for the XMPP link: XML escaping, padded base64 with a strict decoder,
 * percent-coding of application names with its decoder, lower-cased bare JIDs, and the
 * entity-capabilities hash. Each function is stateless and works on whole strings. capsVer builds
 * one text, hashes it with the library's SHA-1 and passes the 20-byte digest through base64 from
 * this same file.
 */
#include "driver/xmpp/XmppText.h"

#include <strophe.h>

#include <algorithm>
#include <cctype>

namespace xmpptext {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one base64 character to its 6-bit value; -1 marks anything outside the alphabet, '=' and
// white space included, and unbase64 refuses those.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Accepts upper- and lower-case hex digits, so percentDecoded reads %2f as well as the %2F that
// percentEncoded writes.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each whole 3-byte group becomes a 24-bit value cut into four 6-bit indexes; going through
    // unsigned char keeps bytes above 0x7F from sign-extending into the value.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over: they are filled out with zero bits, and each missing
    // character becomes '='. One byte gives two characters and "==", two bytes give three
    // characters and one '='.
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool unbase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    // Only whole 4-character groups are accepted, so an empty text decodes to no bytes and true.
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' may stand only in the third or fourth place of the last group, and once one is
            // seen any later non-'=' fails: "AB==" gives one byte, while "AB=C" and "A===" are
            // refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = valueOf(c)) < 0) {
                return false;
            }
        }
        const unsigned value = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        bytes += static_cast<char>((value >> 16) & 0xff);
        // Each '=' drops one trailing byte: no padding gives three bytes, one '=' gives two, two
        // give one.
        if (pad < 2) bytes += static_cast<char>((value >> 8) & 0xff);
        if (pad < 1) bytes += static_cast<char>(value & 0xff);
    }
    return true;
}

std::string percentEncoded(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only the letters and digits std::isalnum accepts, and the four marks, stay as they are.
        // Every other byte, each byte of a multi-byte character included, becomes %XX in
        // upper-case hex, so "a b" becomes "a%20b".
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

bool percentDecoded(std::string_view text, std::string& name) {
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        // A '%' needs two characters after it: i + 2 >= size catches a text ending in "%" or "%4".
        if (i + 2 >= text.size()) {
            return false;
        }
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // The decoded byte is not checked against what percentEncoded would have escaped, so "%41"
        // and "A" both decode to "A".
        name += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Keeps everything before the first '/', or the whole text when there is none, then lowers it byte
// by byte: "User@Host/phone" gives "user@host".
std::string bareOf(std::string_view jid) {
    std::string bare(jid.substr(0, jid.find('/')));
    for (char& c : bare) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return bare;
}

std::string capsVer(const std::string& category, const std::string& type,
                    const std::string& name, std::vector<std::string> features) {
    // Sorting and dropping duplicates makes the result independent of the features' order and
    // repetition; the vector is a by-value copy, so the caller's stays as it was.
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    // The language between the two slashes is left empty, and each feature is followed by '<'.
    // Category "client", type "pc", name "x" and features {"b", "a", "b"} hash the text
    // "client/pc//x<a<b<".
    std::string text = category + "/" + type + "//" + name + "<";
    for (const std::string& feature : features) {
        text += feature + "<";
    }
    // SHA-1 gives 20 bytes, which base64 turns into 28 characters ending in one '='.
    unsigned char digest[20];
    xmpp_sha1_digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace xmpptext
