#pragma once

#include <string>
#include <string_view>

// How one WRITE's text travels between two drivers, inside its sealed block.
// The gateway writes its packets as lowercase hexadecimal text, twice the
// bytes it stands for, and the block is base64-coded again on the server's
// connection: packed, such a text crosses as the bytes it encodes and is
// written out again as the same text at the other end. Any other text
// crosses as it is. The first byte of the payload says which:
//
//   kAsText  | the text
//   kAsBytes | the bytes that the text (even length, 0-9 a-f only) encodes
//
// A stream packs its writes only when both drivers agreed on it: a driver
// that can unpack announces kFeature, and the one that opens a stream to a
// resource announcing it marks the stream's open request (kAttribute), so
// both ends of that stream pack and unpack; a stream without the mark
// carries every text as it is, with no first byte, as before.
namespace xmppwritepacking {

inline constexpr const char* kFeature = "urn:quillon:stream:hex-as-bytes";
inline constexpr const char* kAttribute = "packing";
inline constexpr const char* kAttributeValue = "hex-as-bytes";
inline constexpr char kAsText = 't';
inline constexpr char kAsBytes = 'b';

// Whether text is lowercase hexadecimal that packs (and unpacks to itself).
bool packsAsBytes(std::string_view text);
// The payload for text.
std::string packed(std::string_view text);
// The text of a payload; false for a payload no packing made.
bool unpacked(std::string_view payload, std::string& text);

}  // namespace xmppwritepacking
