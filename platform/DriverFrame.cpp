/*
 * Encodes and incrementally decodes the frames exchanged with the driver: a big-endian 32-bit body
 * length, one type byte, then the body. Attach and result frames carry one big-endian 32-bit word.
 * Copy-data frames carry a 32-bit tag and a block, and text is sent as a tag-0 block ending in a
 * NUL. DriverFrameReader takes bytes in slices of any size through push, checks the header as soon
 * as it is whole, and hands out one finished frame at a time through next, which resets it for the
 * frame after.
 */
#include "platform/DriverFrame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {

namespace driverframe {

namespace {

// Big-endian: 0x01020304 goes out as the bytes 01 02 03 04.
void putWord(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

uint32_t getWord(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // The bytes are read as unsigned so that values above 0x7F do not sign-extend into the higher
    // bits.
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

std::string frameOf(char type, std::string_view body) {
    std::string out;
    out.reserve(kHeaderBytes + body.size());
    putWord(out, static_cast<uint32_t>(body.size()));
    out.push_back(type);
    out.append(body);
    return out;
}

}  // namespace

// A body shorter than a word gives 0 and nothing past its end is read; the signed cast turns
// 0xFFFFFFFF into -1.
int32_t Frame::word() const {
    if (body.size() < kWordBytes) {
        return 0;
    }
    return static_cast<int32_t>(getWord(body.data()));
}

uint32_t Frame::tag() const {
    return body.size() < kWordBytes ? 0 : getWord(body.data());
}

// The block follows the tag, and a body too short for a tag gives an empty view. The view points
// into body, so it is valid only while the frame is alive and unchanged.
std::string_view Frame::block() const {
    if (body.size() < kWordBytes) {
        return {};
    }
    return std::string_view(body).substr(kWordBytes);
}

std::string encodeDiscover() {
    return frameOf(kDiscover, {});
}

std::string encodeAttach(int32_t code) {
    std::string body;
    putWord(body, static_cast<uint32_t>(code));
    return frameOf(kAttach, body);
}

std::string encodeResult(int32_t result) {
    std::string body;
    putWord(body, static_cast<uint32_t>(result));
    return frameOf(kResult, body);
}

// The length word counts the tag as well: a 10-byte block gives a body length of kWordBytes + 10.
// An oversized block gives an empty string, which marks the refusal.
std::string encodeCopyData(uint32_t tag, const void* block, size_t byteCount) {
    std::string out;
    if (byteCount > kMaxBlockBytes) {
        return out;
    }
    out.reserve(kHeaderBytes + kWordBytes + byteCount);
    putWord(out, static_cast<uint32_t>(kWordBytes + byteCount));
    out.push_back(kCopyData);
    putWord(out, tag);
    if (byteCount > 0) {
        out.append(static_cast<const char*>(block), byteCount);
    }
    return out;
}

// The header declares one byte more than the text, for the NUL that must follow the text on the
// wire.
bool encodeTextHeader(std::string_view text, char (&header)[kTextHeaderBytes]) {
    return encodeCopyDataHeader(0, text.size() + 1, header);
}

bool encodeCopyDataHeader(uint32_t tag, size_t byteCount, char (&header)[kTextHeaderBytes]) {
    if (byteCount > kMaxBlockBytes) {
        return false;
    }
    // putAt writes big-endian like putWord, but into the fixed array at a given offset.
    const auto putAt = [&header](size_t at, uint32_t value) {
        for (size_t i = 0; i < kWordBytes; ++i) {
            header[at + i] = static_cast<char>((value >> (8 * (kWordBytes - 1 - i))) & 0xFF);
        }
    };
    putAt(0, static_cast<uint32_t>(kWordBytes + byteCount));
    header[kWordBytes] = kCopyData;
    putAt(kHeaderBytes, tag);
    return true;
}

std::string encodeText(std::string_view text) {
    // The + 1 counts the closing NUL, so a text exactly kMaxBlockBytes long is refused and gives
    // an empty string.
    if (text.size() + 1 > kMaxBlockBytes) {
        return {};
    }
    std::string out;
    out.reserve(kTextHeaderBytes + text.size() + 1);
    putWord(out, static_cast<uint32_t>(kWordBytes + text.size() + 1));
    out.push_back(kCopyData);
    putWord(out, 0);
    out.append(text);
    out.push_back('\0');
    return out;
}

}  // namespace driverframe

// Consumes at most one frame: it stops once a frame is complete or its header failed, and returns
// how many bytes it used, so the caller pushes the rest after next() has taken the frame.
size_t DriverFrameReader::push(const char* data, size_t n) {
    size_t used = 0;
    while (used < n && !failed && !complete) {
        if (header.size() < driverframe::kHeaderBytes) {
            const size_t take = std::min(n - used, driverframe::kHeaderBytes - header.size());
            header.append(data + used, take);
            used += take;
            // The header is checked as soon as it is whole, before any body byte is taken, so a
            // bad length or type stops reading at the header.
            if (header.size() == driverframe::kHeaderBytes && !checkHeader()) {
                break;
            }
            continue;
        }
        bodyStarted = true;
        // The take is bounded by what the body still lacks, so bytes that belong to the next frame
        // stay unused.
        const size_t take = std::min(n - used, expected - body.size());
        body.append(data + used, take);
        used += take;
        if (body.size() == expected) {
            complete = true;
        }
    }
    return used;
}

bool DriverFrameReader::checkHeader() {
    // The length word comes first in the header, and the type is the byte right after it.
    expected = driverframe::getWord(header.data());
    const char type = header[4];
    char text[96];
    // The limit is checked before reserve, so no frame makes the reader allocate more than
    // kMaxBodyBytes.
    if (expected > driverframe::kMaxBodyBytes) {
        std::snprintf(text, sizeof text, "frame of %zu bytes over the limit of %zu", expected,
                      driverframe::kMaxBodyBytes);
        error = text;
        failed = true;
        return false;
    }
    bool sizeOk = false;
    // Each type has its own size rule: discover has no body, attach and result exactly one word,
    // copy-data at least its tag.
    switch (type) {
        case driverframe::kDiscover:
            sizeOk = expected == 0;
            break;
        case driverframe::kAttach:
        case driverframe::kResult:
            sizeOk = expected == driverframe::kWordBytes;
            break;
        case driverframe::kCopyData:
            sizeOk = expected >= driverframe::kWordBytes;
            break;
        default:
            std::snprintf(text, sizeof text, "unknown frame type 0x%02x",
                          static_cast<unsigned char>(type));
            error = text;
            failed = true;
            return false;
    }
    if (!sizeOk) {
        std::snprintf(text, sizeof text, "frame '%c' with a body of %zu bytes", type, expected);
        error = text;
        failed = true;
        return false;
    }
    body.clear();
    body.reserve(expected);
    // A zero-length body is complete already, so a discover frame needs no more bytes and push's
    // loop ends.
    if (expected == 0) {
        complete = true;
    }
    return true;
}

DriverFrameReader::Result DriverFrameReader::next(driverframe::Frame& frame) {
    // A failed reader returns kError on every call; nothing in the reader clears failed.
    if (failed) {
        return Result::kError;
    }
    if (!complete) {
        return Result::kNeedMore;
    }
    frame.type = header[4];
    // swap hands the body over without copying it; the reader then starts over at the next header.
    frame.body.swap(body);
    body.clear();
    header.clear();
    expected = 0;
    bodyStarted = false;
    complete = false;
    return Result::kFrame;
}

}  // namespace platform
