// The command parser on the GET APPLICATION lines: what a line that parses
// carries, and the ERROR a line that does not gets.

#include <gtest/gtest.h>

#include <string>

#include "driver/hub/DriverCommand.h"

namespace {

using Kind = DriverCommand::Kind;

// One line and what parsing it should give; application, user and streamId are checked only when
// kind is not kError.
struct ParseRow {
    std::string line;
    Kind kind;
    std::string application;
    std::string user;
    int streamId;
};

TEST(DriverCommandTest, GetApplicationLines) {
    // Stream ids are decimal, may have leading zeros and must be from 1 to 2147483647, the largest
    // 32-bit int; 2147483648, 0 and -1 are errors. An empty user or application, a missing id, a
    // doubled space, a lowercase keyword, a target after CONNECTABLE and a 100-character
    // application name are errors too.
    const ParseRow rows[] = {
        {"GET APPLICATION X CONNECTABLE", Kind::kGetConnectable, "X", "", 0},
        {"GET APPLICATION X PATH bob:1", Kind::kGetPath, "X", "bob", 1},
        {"GET APPLICATION Quillon.2 PATH a-b:2147483647", Kind::kGetPath, "Quillon.2", "a-b",
         2147483647},
        {"GET APPLICATION X PATH bob:007", Kind::kGetPath, "X", "bob", 7},
        {"GET APPLICATION X PATH bob:2147483648", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH bob:0", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH bob:-1", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH :1", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH bob", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH  bob:1", Kind::kError, "", "", 0},
        {"GET APPLICATION X PATH", Kind::kError, "", "", 0},
        {"GET APPLICATION X path bob:1", Kind::kError, "", "", 0},
        {"GET APPLICATION X CONNECTABLE bob:1", Kind::kError, "", "", 0},
        {"GET APPLICATION  PATH bob:1", Kind::kError, "", "", 0},
        {"GET APPLICATION " + std::string(100, 'a') + " PATH bob:1", Kind::kError, "", "", 0},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE("line: \"" + row.line.substr(0, 60) + "\"");
        const DriverCommand command = parseCommand(row.line);
        EXPECT_EQ(command.kind, row.kind);
        // Every malformed line gets the same error code and reply, whatever part of it is wrong.
        if (row.kind == Kind::kError) {
            EXPECT_EQ(command.errorCode, DriverCommand::kBadGetTarget);
            EXPECT_EQ(command.errorReply(), "ERROR 7 GET: invalid WHAT");
            continue;
        }
        EXPECT_EQ(command.application, row.application);
        EXPECT_EQ(command.user, row.user);
        EXPECT_EQ(command.streamId, row.streamId);
    }
}

}  // namespace
