// The TLS dialogue of one FTP session as the control filter reads it: which
// line switches the control connection, which protects the data links, and
// which change nothing. Tables of dialogues, each step a command ("C ...")
// or a reply ("R ...") with what it must mean.
#include "tunnel/FtpTlsState.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tcp/XR_SOCKETTCP.h"
#include "tunnel/FtpControlFilter.h"
#include "tunnel/eventLine.h"

namespace {

// One scripted line of a dialogue paired with the Action that the state must return for it.
struct Step {
    // The first character picks the call: 'C' goes to onCommand and anything else to onReply. The
    // first two characters are cut off before the call, so every line needs at least two.
    std::string line;  // "C " command or "R " reply, then the text
    FtpTlsState::Action action;
};

// One dialogue, run on a fresh FtpTlsState, with the two flags the state must report after the
// last step.
struct DialogueCase {
    const char* what;
    std::vector<Step> steps;
    bool controlProtected;
    bool dataProtected;
};

// Lets gtest print a failing case by its description instead of by the struct's raw bytes.
void PrintTo(const DialogueCase& row, std::ostream* os) {
    *os << row.what;
}

class TlsDialogue : public ::testing::TestWithParam<DialogueCase> {};

// Each row runs from a newly built state, so no row can depend on what an earlier row left behind.
TEST_P(TlsDialogue, EachLineMeansWhatItShould) {
    const DialogueCase& row = GetParam();
    FtpTlsState state;
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        // Drops the "C " or "R " prefix. The line ending stays in the text, so onCommand and
        // onReply are handed whole lines, "\r\n" included.
        const std::string text = step.line.substr(2);
        const FtpTlsState::Action got =
            step.line[0] == 'C' ? state.onCommand(text) : state.onReply(text);
        // EXPECT rather than ASSERT, so a wrong step does not hide later steps. The step index
        // tells which step failed, for example "step 3" for the PBSZ reply in the first row.
        EXPECT_EQ(got, step.action) << row.what << ", step " << i << ": " << step.line;
    }
    // The flags are checked only after every step. For instance, the refused-PROT row must end
    // with controlProtected true and dataProtected false, even though it saw a stray 200.
    EXPECT_EQ(state.controlProtected(), row.controlProtected) << row.what;
    EXPECT_EQ(state.dataProtected(), row.dataProtected) << row.what;
}

using A = FtpTlsState;

// Each DialogueCase becomes its own test, named by position through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, TlsDialogue,
    ::testing::Values(DialogueCase{"AUTH TLS answered 234, then PBSZ and PROT P answered 200",
                                   {{"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 234 Proceed with negotiation.\r\n", A::kStartTls},
                                    {"C PBSZ 0\r\n", A::kNone},
                                    {"R 200 PBSZ=0\r\n", A::kNone},
                                    {"C PROT P\r\n", A::kNone},
                                    {"R 200 PROT now Private.\r\n", A::kDataProtected}},
                                   true,
                                   true},
                      DialogueCase{"AUTH SSL in lower case, PROT P then PROT C",
                                   {{"C auth ssl\r\n", A::kAuthAsked},
                                    {"R 234 ok\r\n", A::kStartTls},
                                    {"C prot p\r\n", A::kNone},
                                    {"R 200 ok\r\n", A::kDataProtected},
                                    {"C PROT C\r\n", A::kNone},
                                    {"R 200 ok\r\n", A::kDataClear}},
                                   true,
                                   false},
                      DialogueCase{"a 234 that answers no AUTH changes nothing",
                                   {{"R 234 surprise\r\n", A::kNone},
                                    {"C USER demo\r\n", A::kNone},
                                    {"R 234 again\r\n", A::kNone}},
                                   false,
                                   false},
                      DialogueCase{"AUTH refused: the next 234 answers nothing",
                                   {{"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 502 no\r\n", A::kNone},
                                    {"R 234 late\r\n", A::kNone}},
                                   false,
                                   false},
                      DialogueCase{"a continuation line does not answer the AUTH",
                                   {{"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 234-first\r\n", A::kNone},
                                    {"R 234 last\r\n", A::kStartTls}},
                                   true,
                                   false},
                      DialogueCase{"PROT P without TLS on the control connection protects nothing",
                                   {{"C PROT P\r\n", A::kNone}, {"R 200 ok\r\n", A::kNone}},
                                   false,
                                   false},
                      DialogueCase{"PROT P refused keeps plain data",
                                   {{"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 234 ok\r\n", A::kStartTls},
                                    {"C PROT P\r\n", A::kNone},
                                    {"R 536 no\r\n", A::kNone},
                                    {"R 200 stray\r\n", A::kNone}},
                                   true,
                                   false},
                      DialogueCase{"PROT S and PROT E are not protection levels here",
                                   {{"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 234 ok\r\n", A::kStartTls},
                                    {"C PROT S\r\n", A::kNone},
                                    {"R 200 ok\r\n", A::kNone}},
                                   true,
                                   false},
                      DialogueCase{"AUTH with another mechanism or extra words asks nothing",
                                   {{"C AUTH GSSAPI\r\n", A::kNone},
                                    {"C AUTH TLS extra\r\n", A::kNone},
                                    {"R 234 ok\r\n", A::kNone}},
                                   false,
                                   false},
                      DialogueCase{
                          "a second AUTH on a protected connection is the server's to refuse",
                          {{"C AUTH TLS\r\n", A::kAuthAsked},
                           {"R 234 ok\r\n", A::kStartTls},
                           {"C AUTH TLS\r\n", A::kNone},
                           {"R 234 again\r\n", A::kNone}},
                          true,
                          false},
                      DialogueCase{"transfer commands count only once data is protected",
                                   {{"C RETR a\r\n", A::kNone},
                                    {"C AUTH TLS\r\n", A::kAuthAsked},
                                    {"R 234 ok\r\n", A::kStartTls},
                                    {"C LIST\r\n", A::kNone},
                                    {"C PROT P\r\n", A::kNone},
                                    {"R 200 ok\r\n", A::kDataProtected},
                                    {"C retr a\r\n", A::kTransfer},
                                    {"C STOR b\r\n", A::kTransfer},
                                    {"C MLSD\r\n", A::kTransfer},
                                    {"C SIZE a\r\n", A::kNone}},
                                   true,
                                   true},
                      DialogueCase{"CCC is refused, CCCX is another command",
                                   {{"C CCC\r\n", A::kRefuseCcc}, {"C CCCX\r\n", A::kNone}},
                                   false,
                                   false},
                      DialogueCase{"Telnet bytes before the command are passed over",
                                   {{"C \xff\xf4\xff\xf2"
                                     "AUTH TLS\r\n",
                                     A::kAuthAsked},
                                    {"R 234 ok\r\n", A::kStartTls}},
                                   true,
                                   false}),
    [](const ::testing::TestParamInfo<DialogueCase>& info) {
        // The descriptions contain spaces and other characters that gtest does not accept in test
        // names, so the index is used instead: the thirteenth row, the Telnet one, becomes
        // "row12".
        return "row" + std::to_string(info.index);
    });

// A static check on the opening bytes of a connection, called with no session state.
TEST(FtpTlsState, ImplicitTlsIsToldByTheFirstBytes) {
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00};
    const unsigned char plain[] = {'U', 'S', 'E', 'R'};
    // The five-byte start is recognised, but the same start cut to one byte is not, so the check
    // needs more than its first byte. A plain command start is rejected.
    EXPECT_TRUE(FtpTlsState::looksLikeTlsHandshake(hello, sizeof hello));
    EXPECT_FALSE(FtpTlsState::looksLikeTlsHandshake(hello, 1));
    EXPECT_FALSE(FtpTlsState::looksLikeTlsHandshake(plain, sizeof plain));
}

// A rewrite target with fixed answers: no data link is opened (-1), the local address is 0, and
// the names are constant. Nothing these tests check depends on it.
class NoTarget : public FtpRewriteTarget {
public:
    int openDataLinkServer(int, uint32_t) override { return -1; }
    uint32_t controlLocalAddress() override { return 0; }
    const char* peerUser() override { return "bob"; }
    const char* serverHost() override { return "localhost"; }
};

// The filter splits its output where the switch falls, with the mark for the
// worker: after the 234 on the side that faces the FTP client, after the
// AUTH on the side that faces the FTP server.
TEST(FtpControlFilterTls, TheSwitchFallsAtTheEndOfItsLine) {
    // Any event line raised during the test goes to a lambda that discards it. The empty observer
    // set at the end removes it again, so later tests are not affected.
    setEventLineObserver([](int, const char*) {});
    NoTarget target;
    {
        FtpTlsState state;
        FtpControlFilter filter;
        // true marks the side facing the FTP client, which reads the peer's replies. The state is
        // shared with the filter, so the AUTH registered below through onCommand is what lets the
        // 234 count.
        filter.watchTls(&state, true);
        state.onCommand("AUTH TLS\r\n");  // the FTP client asked, on its way to the peer
        std::string out;
        const std::string in = "234 Proceed\r\n";
        // Only "234 P" (5 bytes) arrives, so there is no line end yet and no switch can be
        // recorded.
        ASSERT_EQ(filter.filter(target, in.data(), 5, out), 1);  // a partial line: no switch
        FtpControlFilter::Switch found;
        EXPECT_FALSE(filter.takeSwitch(found));
        // The remaining 8 bytes complete the line. The switch position must be 13, the whole line
        // across both calls, so it counts bytes in the accumulated output rather than in the
        // second chunk alone.
        ASSERT_EQ(filter.filter(target, in.data() + 5, in.size() - 5, out), 1);
        ASSERT_TRUE(filter.takeSwitch(found));
        EXPECT_EQ(found.at, in.size());
        EXPECT_EQ(found.mark, XR_SOCKETTCP::kEntryStartTlsServer);
        // takeSwitch hands a switch out once and then reports none.
        EXPECT_FALSE(filter.takeSwitch(found)) << "taken once";
    }
    {
        FtpTlsState state;
        FtpControlFilter filter;
        // false marks the side facing the FTP server, which reads the client's commands. No AUTH
        // is fed to the state here: the filter must find it in the stream itself.
        filter.watchTls(&state, false);
        std::string out;
        // Three commands arrive in one buffer. The filter passes them through unchanged and must
        // place the switch after the AUTH line, at 6 + 10 = 16 bytes. PBSZ then lies after the
        // switch.
        const std::string in = "NOOP\r\nAUTH TLS\r\nPBSZ 0\r\n";
        ASSERT_EQ(filter.filter(target, in.data(), in.size(), out), 1);
        EXPECT_EQ(out, in);
        FtpControlFilter::Switch found;
        ASSERT_TRUE(filter.takeSwitch(found));
        EXPECT_EQ(found.at, std::string("NOOP\r\nAUTH TLS\r\n").size());
        // The server-facing side only marks that a TLS reply is awaited. The actual switch belongs
        // to the 234 on the other side.
        EXPECT_EQ(found.mark, XR_SOCKETTCP::kEntryAwaitTlsReply);
    }
    {
        // Without this session's AUTH, a 234 from the peer marks nothing.
        FtpTlsState state;
        FtpControlFilter filter;
        filter.watchTls(&state, true);
        std::string out;
        const std::string in = "234 Proceed\r\n";
        // The state saw no AUTH, so this reply cannot switch anything, as in the table row with an
        // unexpected 234.
        ASSERT_EQ(filter.filter(target, in.data(), in.size(), out), 1);
        FtpControlFilter::Switch found;
        EXPECT_FALSE(filter.takeSwitch(found));
        // The state is left untouched as well, not just the filter's switch.
        EXPECT_FALSE(state.controlProtected());
    }
    // Resets the observer set at the start of this test.
    setEventLineObserver({});
}

}  // namespace
