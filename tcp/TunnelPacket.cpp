/*
 * Reads and writes tunnel packet headers field by field at fixed little-endian offsets, so neither
 * host byte order nor struct padding affects the wire bytes. It also turns packet bytes into
 * lower-case hex text and back, using tables built at compile time and an SSE2 path that encodes
 * 16 bytes per step.
 */
#include "tcp/TunnelPacket.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Trace.h"

// The byte order is fixed and no alignment is needed: the bytes 0x34 0x12 read as 0x1234.
uint16_t loadPacketU16(const void* bytes, size_t offset) {
    const auto* p = static_cast<const uint8_t*>(bytes) + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void storePacketU16(void* bytes, size_t offset, uint16_t value) {
    auto* p = static_cast<uint8_t*>(bytes) + offset;
    p[0] = static_cast<uint8_t>(value & 0xff);
    p[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t loadPacketU32(const void* bytes, size_t offset) {
    const auto* p = static_cast<const uint8_t*>(bytes) + offset;
    // Each byte is widened to uint32_t before shifting, so 0x80 in the top byte gives 0x80000000
    // without going through a signed int.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void storePacketU32(void* bytes, size_t offset, uint32_t value) {
    auto* p = static_cast<uint8_t*>(bytes) + offset;
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
    }
}

void initPacketHeader(TunnelPacketHeader& header) {
    // Value-initialisation zeroes every field, reserved ones included, before the fixed values are
    // set.
    header = TunnelPacketHeader{};
    header.headerLength = kPacketHeaderBytes;
    header.fixedA = kPacketFixedA;
    header.fixedB = kPacketFixedB;
}

// Goes through the struct, so the raw bytes get exactly the layout storePacketHeader writes.
void initPacketHeader(void* bytes) {
    TunnelPacketHeader header;
    initPacketHeader(header);
    storePacketHeader(header, bytes);
}

// Each field is read at its own offset, so storing a loaded header gives back the same bytes,
// reserved ones included.
TunnelPacketHeader loadPacketHeader(const void* bytes) {
    TunnelPacketHeader h;
    h.headerLength = loadPacketU16(bytes, kOffsetHeaderLength);
    h.dataLength = loadPacketU16(bytes, kOffsetDataLength);
    h.fixedA = loadPacketU16(bytes, kOffsetFixedA);
    h.fixedB = loadPacketU16(bytes, kOffsetFixedB);
    h.port = loadPacketU16(bytes, kOffsetPort);
    h.kind = loadPacketU16(bytes, kOffsetKind);
    h.code = loadPacketU16(bytes, kOffsetCode);
    h.reserved14 = loadPacketU16(bytes, 14);
    h.result = loadPacketU16(bytes, kOffsetResult);
    h.error = loadPacketU16(bytes, kOffsetError);
    h.controlState = loadPacketU16(bytes, kOffsetControlState);
    h.controlFree = loadPacketU16(bytes, kOffsetControlFree);
    h.dataLinkState = loadPacketU16(bytes, kOffsetDataLinkState);
    h.dataLinkFree = loadPacketU16(bytes, kOffsetDataLinkFree);
    h.sequence = loadPacketU32(bytes, kOffsetSequence);
    std::memcpy(h.reserved32, static_cast<const uint8_t*>(bytes) + 32, sizeof h.reserved32);
    return h;
}

void storePacketHeader(const TunnelPacketHeader& h, void* bytes) {
    storePacketU16(bytes, kOffsetHeaderLength, h.headerLength);
    storePacketU16(bytes, kOffsetDataLength, h.dataLength);
    storePacketU16(bytes, kOffsetFixedA, h.fixedA);
    storePacketU16(bytes, kOffsetFixedB, h.fixedB);
    storePacketU16(bytes, kOffsetPort, h.port);
    storePacketU16(bytes, kOffsetKind, h.kind);
    storePacketU16(bytes, kOffsetCode, h.code);
    storePacketU16(bytes, 14, h.reserved14);
    storePacketU16(bytes, kOffsetResult, h.result);
    storePacketU16(bytes, kOffsetError, h.error);
    storePacketU16(bytes, kOffsetControlState, h.controlState);
    storePacketU16(bytes, kOffsetControlFree, h.controlFree);
    storePacketU16(bytes, kOffsetDataLinkState, h.dataLinkState);
    storePacketU16(bytes, kOffsetDataLinkFree, h.dataLinkFree);
    storePacketU32(bytes, kOffsetSequence, h.sequence);
    std::memcpy(static_cast<uint8_t*>(bytes) + 32, h.reserved32, sizeof h.reserved32);
}

namespace {

// The two lower-case digits of every byte value, high nibble first: the
// encoder stores one pair per byte instead of formatting each byte.
struct HexPairs {
    // Two characters per entry with no terminator: pair[0xA7] holds 'a','7'.
    char pair[256][2];
    constexpr HexPairs() : pair() {
        constexpr char kDigits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = kDigits[b >> 4];
            pair[b][1] = kDigits[b & 0x0f];
        }
    }
};
// constexpr: the table is filled at compile time, so it is ready before any static constructor
// runs.
constexpr HexPairs kHexPairs;

#if defined(__SSE2__)
constexpr size_t kHexBlockBytes = 16;  // bytes one SSE2 register encodes at a time
#endif

// The value of every character as a hexadecimal digit (0 for anything that
// is not one), so the decoder needs no branch per character.
struct HexValues {
    // Characters that are not hex digits stay 0 from value-initialisation: 'G' and ' ' both give
    // 0.
    uint8_t value[256];
    constexpr HexValues() : value() {
        for (int c = '0'; c <= '9'; ++c) {
            value[c] = static_cast<uint8_t>(c - '0');
        }
        for (int c = 'a'; c <= 'f'; ++c) {
            value[c] = static_cast<uint8_t>(c - 'a' + 10);
        }
        for (int c = 'A'; c <= 'F'; ++c) {
            value[c] = static_cast<uint8_t>(c - 'A' + 10);
        }
    }
};
constexpr HexValues kHexValues;

}  // namespace

// text needs room for 2 * count + 1 characters. A count of 0 writes only the terminator.
void encodeHex(const void* bytes, size_t count, char* text) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
#if defined(__SSE2__)
    // Every data packet is 10 KB of bytes turned into 20 KB of text on the
    // GUI thread: sixteen bytes at a time, each nibble n becoming
    // '0' + n, plus 'a' - '0' - 10 where n is above 9.
    const __m128i lowNibble = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digitZero = _mm_set1_epi8('0');
    const __m128i letterStep = _mm_set1_epi8('a' - '0' - 10);
    const auto toDigits = [&](__m128i nibbles) {
        // For nibble 11: 11 > 9 adds 'a' - '0' - 10 = 39, and '0' + 11 + 39 = 'b'. For nibble 5:
        // '0' + 5 = '5'. A signed compare is fine, as nibbles are 0..15.
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letterStep);
        return _mm_add_epi8(_mm_add_epi8(nibbles, digitZero), letters);
    };
    // Only whole 16-byte blocks go here. With count 40, blocks at 0 and 16 are encoded, and the
    // last 8 bytes use the table.
    for (; i + kHexBlockBytes <= count; i += kHexBlockBytes) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // The 16-bit shift pulls bits from each byte's neighbour into its low half. The 0x0f mask
        // keeps only the byte's own high nibble.
        const __m128i high = _mm_and_si128(_mm_srli_epi16(block, 4), lowNibble);
        const __m128i low = _mm_and_si128(block, lowNibble);
        // High nibble first in each pair: bytes 0..7, then 8..15.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * i),
                         toDigits(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * i + kHexBlockBytes),
                         toDigits(_mm_unpackhi_epi8(high, low)));
    }
#endif
    // The tail after the blocks, or every byte when SSE2 is not there.
    for (; i < count; ++i) {
        std::memcpy(text + 2 * i, kHexPairs.pair[p[i]], 2);
    }
    text[2 * count] = '\0';
}

int hexDigitValue(char c) {
    // Through uint8_t, so a char with the top bit set indexes 128..255, not a negative slot.
    return kHexValues.value[static_cast<uint8_t>(c)];
}

int decodeHex(const char* text, void* bytes) {
    return decodeHex(text, std::strlen(text), bytes);
}

int decodeHex(const char* text, size_t length, void* bytes) {
    // Nothing is written and 0 is returned. Empty text also returns 0.
    if (length % 2 != 0) {
        platform::trace("受信データの文字数が奇数です\n");
        return 0;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    auto* out = static_cast<uint8_t*>(bytes);
    const size_t count = length / 2;
    for (size_t i = 0; i < count; ++i) {
        // Upper and lower case both decode: "4A" and "4a" give 0x4A. Other characters count as 0,
        // so "zz" gives 0x00.
        out[i] = static_cast<uint8_t>((kHexValues.value[in[2 * i]] << 4) |
                                      kHexValues.value[in[2 * i + 1]]);
    }
    return static_cast<int>(count);
}
