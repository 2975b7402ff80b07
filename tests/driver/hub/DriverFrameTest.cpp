/*
 * Exercises the driver wire framing. The df encoders turn each message into bytes, and
 * DriverFrameReader rebuilds frames from whatever pieces are pushed; next answers with a frame, a
 * need for more bytes, or an error that stays. The tests split a stream at every size, probe the
 * block size limit, and check that headers built in place match the ordinary encoders byte for
 * byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DriverFrame.h"

namespace df = platform::driverframe;
using platform::DriverFrameReader;

namespace {
// Feeds bytes in pieces of `step` and collects the frames.
std::vector<df::Frame> readAll(DriverFrameReader& reader, const std::string& bytes, size_t step) {
    std::vector<df::Frame> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t piece = std::min(step, bytes.size() - at);
        size_t used = 0;
        // push may take less than offered, so the rest of the piece is pushed again after each
        // next drains a frame. On an error, the frames read so far are returned.
        while (used < piece) {
            used += reader.push(bytes.data() + at + used, piece - used);
            df::Frame frame;
            const auto result = reader.next(frame);
            if (result == DriverFrameReader::Result::kError) {
                return frames;
            }
            if (result == DriverFrameReader::Result::kFrame) {
                frames.push_back(frame);
            }
        }
        at += piece;
    }
    return frames;
}
}  // namespace

TEST(DriverFrame, FramesSurviveAnySplitOfTheByteStream) {
    // The 300-byte text spreads one body over many pieces, and the empty copy-data block checks a
    // body of zero length.
    const std::string text(300, 'x');
    const std::string bytes = df::encodeDiscover() + df::encodeAttach(0x8001) +
                              df::encodeText(text) + df::encodeResult(-1) +
                              df::encodeCopyData(7, "", 0);
    // Step 1 cuts every header and body at each byte, while the whole size feeds everything in one
    // push.
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, bytes.size()}) {
        SCOPED_TRACE("step " + std::to_string(step));
        DriverFrameReader reader;
        const auto frames = readAll(reader, bytes, step);
        ASSERT_EQ(frames.size(), 5u);
        EXPECT_EQ(frames[0].type, df::kDiscover);
        EXPECT_EQ(frames[1].type, df::kAttach);
        EXPECT_EQ(frames[1].word(), 0x8001);
        // encodeText yields a copy-data frame with tag 0 whose block is the text with a NUL
        // appended.
        EXPECT_EQ(frames[2].type, df::kCopyData);
        EXPECT_EQ(frames[2].tag(), 0u);
        EXPECT_EQ(frames[2].block(), text + std::string(1, '\0'));
        EXPECT_EQ(frames[3].word(), -1);
        EXPECT_EQ(frames[4].tag(), 7u);
        EXPECT_EQ(frames[4].block().size(), 0u);
        EXPECT_FALSE(reader.midFrame());
    }
}

TEST(DriverFrame, TheLargestBlockFitsAndOneByteMoreIsRefused) {
    const std::string largest(df::kMaxBlockBytes, 'a');
    EXPECT_FALSE(df::encodeCopyData(0, largest.data(), largest.size()).empty());
    EXPECT_TRUE(df::encodeCopyData(0, largest.data(), largest.size() + 1).empty());
    // A WRITE of 65535 bytes of text with long names fits one block.
    const std::string write = "ALTER APPLICATION " + std::string(99, 'n') + " WRITE " +
                              std::string(49, 'u') + ":2147483647 " + std::string(65535, 'h');
    EXPECT_LT(write.size() + 1, df::kMaxBlockBytes);

    DriverFrameReader reader;
    const std::string frame = df::encodeCopyData(0, largest.data(), largest.size());
    EXPECT_EQ(readAll(reader, frame, 4096).size(), 1u);
}

struct BadHeaderRow {
    const char* name;
    std::string bytes;
};

TEST(DriverFrame, BadHeadersPutTheReaderInErrorForGood) {
    const BadHeaderRow rows[] = {
        {"body over the limit", std::string("\x00\x01\x01\x05", 4) + "C"},
        {"huge length", std::string("\xff\xff\xff\xff", 4) + "C"},
        {"unknown type", std::string("\x00\x00\x00\x00", 4) + "Q"},
        {"attach of 3 bytes", std::string("\x00\x00\x00\x03", 4) + "Aabc"},
        {"result of 5 bytes", std::string("\x00\x00\x00\x05", 4) + "Rabcde"},
        {"discover with a body", std::string("\x00\x00\x00\x01", 4) + "Dx"},
        {"copy data without its tag", std::string("\x00\x00\x00\x02", 4) + "Cab"},
    };
    for (const BadHeaderRow& row : rows) {
        SCOPED_TRACE(row.name);
        DriverFrameReader reader;
        // Each bad header is followed by a well-formed discover frame, fed one byte at a time. The
        // reader must stay in error rather than skip ahead to that frame.
        readAll(reader, row.bytes + df::encodeDiscover(), 1);
        EXPECT_TRUE(reader.inError());
        EXPECT_FALSE(reader.errorText().empty());
        df::Frame frame;
        EXPECT_EQ(reader.next(frame), DriverFrameReader::Result::kError);
    }
}

// Three bytes are not a whole frame, so next wants more and midFrame reports it. This lets a
// caller tell a connection cut inside a frame from a clean close.
TEST(DriverFrame, AHalfFrameIsNoticedAsMidFrame) {
    DriverFrameReader reader;
    const std::string frame = df::encodeText("SEARCH FRIENDS");
    reader.push(frame.data(), 3);
    EXPECT_TRUE(reader.midFrame());
    df::Frame out;
    EXPECT_EQ(reader.next(out), DriverFrameReader::Result::kNeedMore);
}

// The frames built in place (a header for text or a block sent from where it
// lies) are the very bytes of the ordinary encoders; over the limit they are
// empty / refused alike.
TEST(DriverFrame, FramesBuiltInPlaceEqualTheOrdinaryEncoding) {
    // kMaxBlockBytes - 1 is the longest text that fits, because its NUL makes the block exactly
    // kMaxBlockBytes; the next length fails.
    const std::vector<std::string> texts = {"", "PING", std::string(df::kMaxBlockBytes - 1, 'a'),
                                            std::string(df::kMaxBlockBytes, 'b')};
    for (const std::string& text : texts) {
        const std::string ordinary = df::encodeText(text);
        // The same buffer is reused for the copy-data header, so sizeof header stands for both
        // header lengths.
        char header[df::kTextHeaderBytes];
        const bool fits = df::encodeTextHeader(text, header);
        EXPECT_EQ(fits, !ordinary.empty()) << "text of " << text.size() << " bytes";
        if (fits) {
            EXPECT_EQ(std::string(header, sizeof header) + text + std::string(1, '\0'), ordinary)
                << "text of " << text.size() << " bytes";
        }
        std::string block = text;
        block.push_back('\0');
        const std::string encoded = df::encodeCopyData(7, block.data(), block.size());
        const bool blockFits = df::encodeCopyDataHeader(7, block.size(), header);
        EXPECT_EQ(blockFits, !encoded.empty()) << "text of " << text.size() << " bytes";
        // A text and its NUL-terminated copy-data block must fit or fail together.
        EXPECT_EQ(encoded.empty(), ordinary.empty()) << "text of " << text.size() << " bytes";
        if (blockFits) {
            EXPECT_EQ(std::string(header, sizeof header) + block, encoded)
                << "text of " << text.size() << " bytes";
        }
    }
}
