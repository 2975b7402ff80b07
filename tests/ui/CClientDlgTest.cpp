/*
 * Tests CClientDlg, the gate panel in Client mode. It runs against a FakeController that records
 * each call by name and answers with the flags the test sets. The fixture builds the panel over
 * three contacts with the mode already set to Client, then shows it. Tests drive it through its
 * button handlers, changeAttachStatus and onTimer with the lamp, status and auto-connect timer
 * ids. They check the message line, control texts and colours, the LED, the captured traces and
 * the controller's calls. The status line control changes only on a status tick, so a test that
 * checks it runs that tick first.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <memory>
#include <vector>

#include "FakeController.h"
#include "QtTestEnvironment.h"
#include "TempDirectory.h"
#include "platform/PollEventLoop.h"
#include "resources/ResourceIds.h"
#include "support/CPropaty.h"
#include "ui/CClientDlg.h"
#include "ui/CPropatyDlg.h"
#include "ui/CSoundCue.h"

using namespace resources;

namespace {

// The lamp and line colours for off, and the white used for warning text.
const QColor kBlack(0, 0, 0);
const QColor kWhite(255, 255, 255);

class ClientPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller.contacts = {"alice", "bob", "carol"};
        // The mode is set before the panel is built, so the panel starts as a Client.
        settings.setAppMode(1);
        panel = std::make_unique<CClientDlg>(&settings, &controller);
        panel->initDialog();
        panel->show();
    }
    // Reads the message line model, which changes at once; the status line control shows it only
    // after a status tick.
    std::string message() { return panel->getMessageLine().getText(); }
    // ASSERT_NE in this void helper leaves only the helper, not the test, when the control is not
    // a push button.
    void clickControl(int id) {
        auto* button = qobject_cast<QPushButton*>(panel->control(id));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Members are destroyed in reverse order, so the panel goes first while the settings and
    // controller it points to still exist.
    TempDirectory dir;
    TraceAndModalCapture capture;
    CPropaty settings;
    FakeController controller;
    std::unique_ptr<CClientDlg> panel;
};

// With auto-connect on and a user named, the select handler refuses: the contact stays at index 0
// and no selectNextUser call is made.
TEST_F(ClientPanelTest, SelectWithAutoConnectOnOnlyRefuses) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("bob");
    panel->onSelectButton();
    EXPECT_EQ(message(), "自動接続モードです。ユーザの切り替えはできません。");
    EXPECT_EQ(controller.count("selectNextUser"), 0);
    EXPECT_EQ(controller.selected, 0);
    EXPECT_TRUE(capture.traced("CQuillonForTcpDlg::OnBconnect()\n"));
}

// An open gate disables the select and settings buttons. A direct call to the handler is still
// refused, and closing the gate enables all of them again.
TEST_F(ClientPanelTest, SelectMessageWhileTheGateIsOpenIsRefusedAndTheSelectionStays) {
    panel->setGateOpen(1);
    EXPECT_EQ(panel->controlText(kIdGateButton), "close");
    EXPECT_FALSE(panel->isControlEnabled(kIdSelectButton));
    EXPECT_FALSE(panel->getStatusBar().getPropatyButton()->isEnabled());

    panel->onSelectButton();  // what the private message 1228 does
    EXPECT_EQ(message(), "現在ユーザ切り替えはできません。");
    EXPECT_EQ(controller.count("selectNextUser"), 0);

    panel->setGateOpen(0);
    EXPECT_EQ(panel->controlText(kIdGateButton), "open");
    EXPECT_TRUE(panel->isControlEnabled(kIdSelectButton));
    EXPECT_TRUE(panel->getStatusBar().getPropatyButton()->isEnabled());
    panel->onSelectButton();
    EXPECT_EQ(controller.count("selectNextUser"), 1);
    EXPECT_EQ(controller.selected, 1);
}

// The controller's connectable flag decides whether opening the gate calls connectSelectedUser.
TEST_F(ClientPanelTest, OpenWithAContactThatIsNotConnectableOpensNothing) {
    controller.connectable = 0;
    clickControl(kIdGateButton);
    EXPECT_EQ(message(), "現在選択中のユーザは接続可能状態ではありません");
    EXPECT_EQ(controller.count("connectSelectedUser"), 0);

    controller.connectable = 1;
    clickControl(kIdGateButton);
    EXPECT_EQ(message(), "接続操作を行いました");
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
}

// The closing message names the selected contact, bob at index 1.
TEST_F(ClientPanelTest, CloseDisconnectsAndNamesTheContact) {
    controller.selected = 1;
    panel->setGateOpen(1);
    clickControl(kIdGateButton);
    EXPECT_EQ(controller.count("disconnectAll"), 1);
    EXPECT_EQ(message(), "bobへのSKYPE STREAM切断操作を行いました");
}

struct LampRow {
    int attach, accepting, connected, peer;
    const char* localText;
    QColor local, peerColour;
};

// Only attach status 1 lights the lamps. The local lamp lights when the panel is accepting or
// connected and reads C once connected. The peer lamp follows the peer flag. Statuses 0, 2 and
// 32769 turn both lamps off.
TEST_F(ClientPanelTest, LampsFollowTheStreamsOnlyWhileAttached) {
    const QColor g = CGatePanel::green();
    const LampRow rows[] = {
        {1, 0, 0, 0, "L", kBlack, kBlack},  // no stream
        {1, 1, 0, 0, "L", g, kBlack},       // the listener waits for the FTP client
        {1, 1, 1, 0, "C", g, kBlack},       // the FTP client is connected
        {1, 0, 1, 1, "C", g, g},           {1, 0, 0, 1, "L", kBlack, g},
        {0, 1, 1, 1, "L", kBlack, kBlack},  // not attached: all off
        {2, 1, 1, 1, "L", kBlack, kBlack}, {32769, 1, 1, 1, "L", kBlack, kBlack},
    };
    for (const LampRow& row : rows) {
        controller.attachStatus = row.attach;
        controller.accepting = row.accepting;
        controller.connected = row.connected;
        controller.peerConnected = row.peer;
        panel->onTimer(CGatePanel::kLampTimer);
        const std::string where =
            "attach " + std::to_string(row.attach) + " accepting " + std::to_string(row.accepting) +
            " connected " + std::to_string(row.connected) + " peer " + std::to_string(row.peer);
        EXPECT_EQ(panel->controlText(kIdLampLocal).toStdString(), row.localText) << where;
        EXPECT_EQ(panel->controlText(kIdLampPeer), "P") << where;
        EXPECT_EQ(panel->backgroundOf(kIdLampLocal), row.local) << where;
        EXPECT_EQ(panel->backgroundOf(kIdLampPeer), row.peerColour) << where;
        EXPECT_EQ(panel->textColourOf(kIdLampLocal), kWhite) << where;
    }
    EXPECT_GT(capture.countTraces("UI lamps: local C green, peer P green"), 0);
}

// Trace through the rows: 2 gives blue, then 4 and 32769 leave it blue, 1 gives green, 4 leaves it
// green, 0 gives red, 32769 leaves it red, 3 gives red. The message line still records every
// status, 4 and 32769 included.
TEST_F(ClientPanelTest, TheLedFollowsAttachStatusesButFourAnd32769LeaveIt) {
    CLed& led = panel->getStatusBar().getLed();
    EXPECT_EQ(led.getState(), CLed::kGreen);  // a new status bar shows green
    const struct {
        int status;
        int led;
    } rows[] = {{2, CLed::kBlue},    {4, CLed::kBlue},  {32769, CLed::kBlue},
                {1, CLed::kGreen},   {4, CLed::kGreen}, {0, CLed::kRed},
                {32769, CLed::kRed}, {3, CLed::kRed},   {1, CLed::kGreen}};
    for (const auto& row : rows) {
        panel->changeAttachStatus(row.status);
        EXPECT_EQ(led.getState(), row.led) << "status " << row.status;
        EXPECT_EQ(panel->getMessageLine().getAttachState(), row.status) << "status " << row.status;
    }
    EXPECT_TRUE(
        capture.traced("CClientDlg::changeAttachStatus():notify from SkypeCom status chenge 4\n"));
    EXPECT_TRUE(capture.traced("UI led: blue\n"));
}

// Only a '!' after the first character makes a warning: "!…" stays plain while "ab!" is white on
// red, and the empty text stays plain.
TEST_F(ClientPanelTest, StatusLineIsWhiteOnRedOnlyWithAnExclamationAfterTheFirstCharacter) {
    const struct {
        const char* text;
        bool warning;
    } rows[] = {{"Gateは開いています", false},
                {"!先頭だけ", false},
                {"接続!失敗", true},
                {"ab!", true},
                {"", false}};
    for (const auto& row : rows) {
        panel->getMessageLine().setTemporary(row.text);
        panel->onTimer(CGatePanel::kStatusTimer);
        EXPECT_EQ(panel->controlText(kIdStatusLine).toStdString(), row.text) << row.text;
        EXPECT_EQ(panel->backgroundOf(kIdStatusLine), row.warning ? CGatePanel::red() : kBlack)
            << row.text;
        EXPECT_EQ(panel->textColourOf(kIdStatusLine), row.warning ? kWhite : CGatePanel::green())
            << row.text;
    }
}

// 1500 bytes per second is shown as 1.5. A tick that leaves the text unchanged adds no trace.
TEST_F(ClientPanelTest, StatusTimerShowsTheMessageLineAndTracesChanges) {
    controller.attachStatus = 0;
    panel->changeAttachStatus(0);
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(panel->controlText(kIdStatusLine), "通信ドライバと未接続");
    panel->changeAttachStatus(1);
    panel->setGateOpen(1);
    panel->setRates(1500, 0);
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(panel->controlText(kIdStatusLine), "Gateは開いています S:1.5,R:0.0 [KB/S]");
    EXPECT_TRUE(capture.traced("UI status: 通信ドライバと未接続\n"));
    EXPECT_EQ(capture.countTraces("UI status: Gateは開いています S:1.5"), 1);
    panel->onTimer(CGatePanel::kStatusTimer);  // unchanged: no new trace
    EXPECT_EQ(capture.countTraces("UI status: Gateは開いています S:1.5"), 1);
}

// The first tick selects carol, at index 2, and connects. A full repeat period then passes without
// a second call. While the contact is not connectable nothing is called, and the first connectable
// tick after that connects.
TEST_F(ClientPanelTest, AutoConnectConnectsAtOnceThenEvery601TicksWhileConnectable) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("carol");
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    EXPECT_EQ(controller.selected, 2);
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
    EXPECT_EQ(message(), "STREAM接続操作を行いました(自動)");

    for (int tick = 0; tick < CClientDlg::kAutoConnectRepeatTicks; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
    controller.connectable = 0;  // the countdown stands still meanwhile
    for (int tick = 0; tick < 50; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
    controller.connectable = 1;
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    EXPECT_EQ(controller.count("connectSelectedUser"), 2);
}

// A gate whose stream ended for good reconnects within a few seconds of the
// contact being connectable again, not at the end of the minute's countdown;
// a stream that stays up leaves the countdown as it was.
TEST_F(ClientPanelTest, AutoConnectComesSoonAfterTheStreamEnds) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("carol");
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    ASSERT_EQ(controller.count("connectSelectedUser"), 1);
    controller.anyStream = 1;
    controller.connected = 1;
    for (int tick = 0; tick < 100; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    // An FTP session that ends while the stream stays changes nothing.
    controller.connected = 0;
    for (int tick = 0; tick < 100; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(panel->getAutoConnectCountdown(), CClientDlg::kAutoConnectRepeatTicks - 200);
    controller.anyStream = 0;  // the stream ended; the contact is not connectable yet
    controller.connectable = 0;
    for (int tick = 0; tick < 200; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
    controller.connectable = 1;
    int ticks = 0;
    while (controller.count("connectSelectedUser") == 1 &&
           ticks < CClientDlg::kAutoConnectRepeatTicks) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
        ++ticks;
    }
    EXPECT_EQ(ticks, CClientDlg::kAutoConnectAfterLossTicks + 1);
    // Until a stream is back it is tried again at that pace...
    EXPECT_EQ(panel->getAutoConnectCountdown(), CClientDlg::kAutoConnectAfterLossTicks);
    for (int tick = 0; tick <= CClientDlg::kAutoConnectAfterLossTicks; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 3);
    // ...and once it is back the countdown has its usual length.
    controller.anyStream = 1;
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    // With a stream back, one tick leaves the full repeat period less that one tick.
    EXPECT_EQ(panel->getAutoConnectCountdown(), CClientDlg::kAutoConnectRepeatTicks - 1);
}

// A peer whose driver is only coming back may be listed connectable while
// its streams still fail: the quick attempts after a loss last for a minute
// of the contact being connectable, then the usual period returns.
TEST_F(ClientPanelTest, QuickAttemptsAfterALossEndAfterAMinute) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("carol");
    controller.anyStream = 1;
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    ASSERT_EQ(controller.count("connectSelectedUser"), 1);
    controller.anyStream = 0;  // lost, and no stream comes back
    constexpr int kQuickPeriod = CClientDlg::kAutoConnectAfterLossTicks + 1;
    const int quickAttempts = (CClientDlg::kQuickReconnectTicks + kQuickPeriod - 1) / kQuickPeriod;
    const int quickEnd = quickAttempts * kQuickPeriod;
    for (int tick = 0; tick < quickEnd; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1 + quickAttempts);
    for (int tick = 0; tick < CClientDlg::kAutoConnectRepeatTicks; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1 + quickAttempts);
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    EXPECT_EQ(controller.count("connectSelectedUser"), 2 + quickAttempts);
}

// In the program the panel's timers are coarse timers on the GUI loop, where
// the pump ticks every 20 ms: they wake the thread at none but the pump's
// ticks, they still run (the automatic connection connects, the status line
// shows it), and they leave the loop with the panel.
TEST(PanelOnTheGuiLoop, TimersRideOnThePumpsTicksAndLeaveWithThePanel) {
    platform::ManualClock clock;
    platform::PollEventLoop loop(clock);
    platform::setGuiLoop(&loop);
    const platform::EventLoop::TimerId pump = loop.addTimer(20, [] {});
    clock.advance(7);  // the panel's timers start at another phase

    TempDirectory dir;
    TraceAndModalCapture capture;
    CPropaty settings;
    FakeController controller;
    controller.contacts = {"alice", "bob", "carol"};
    settings.setAppMode(1);
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("carol");
    auto panel = std::make_unique<CClientDlg>(&settings, &controller);
    panel->initDialog();

    // Jumps the clock straight to the next due timer and runs one turn. If a timer is still due
    // right after a turn, runFor records a failure and stops.
    const auto runFor = [&](int64_t ms) {
        std::vector<int64_t> turns;
        const int64_t end = clock.nowMs() + ms;
        while (clock.nowMs() < end) {
            const int64_t wait = loop.msUntilNextTimer();
            if (wait <= 0) {
                ADD_FAILURE() << "a timer left due at " << clock.nowMs();
                return turns;
            }
            clock.advance(wait);
            turns.push_back(clock.nowMs());
            loop.runOnce(0);
        }
        return turns;
    };
    for (int64_t t : runFor(1000)) {
        EXPECT_EQ(t % 20, 0) << "a wake-up of the panel's own at " << t;
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
    EXPECT_EQ(panel->controlText(kIdStatusLine).toStdString(), "STREAM接続操作を行いました(自動)");

    panel.reset();
    loop.removeTimer(pump);
    // With the panel destroyed and the pump removed, -1 shows that no timer is left on the loop.
    EXPECT_EQ(loop.msUntilNextTimer(), -1);  // none of the panel's is left
    platform::setGuiLoop(nullptr);
}

// Each row lacks one condition: attach status 1, auto-connect on, or a named user. In every such
// case the tick makes no controller call at all.
TEST_F(ClientPanelTest, AutoConnectDoesNothingWhileDetachedOffOrWithoutAContact) {
    const struct {
        int attach, autoConnect;
        const char* user;
    } rows[] = {{0, 1, "bob"}, {2, 1, "bob"}, {1, 0, "bob"}, {1, 1, ""}};
    for (const auto& row : rows) {
        controller.calls.clear();
        controller.attachStatus = row.attach;
        settings.setAutoConnect(row.autoConnect);
        settings.setAutoConnectUser(row.user);
        panel->onTimer(CGatePanel::kAutoConnectTimer);
        EXPECT_TRUE(controller.calls.empty())
            << "attach " << row.attach << " auto " << row.autoConnect << " user " << row.user;
    }
}

// Status 2 with a connectable contact gives colour code 2 in green. Any other pair gives blue,
// with code 1 or 0. The name shown is alice, the contact at index 0.
TEST_F(ClientPanelTest, SelectedContactIsGreenOnlyWhenOnlineAndConnectable) {
    const struct {
        int status, connectable, colour;
        QColor text;
    } rows[] = {{2, 1, 2, CGatePanel::green()},
                {2, 0, 1, CGatePanel::blue()},
                {1, 1, 0, CGatePanel::blue()}};
    for (const auto& row : rows) {
        controller.selectedStatus = row.status;
        controller.connectable = row.connectable;
        panel->showSelectedUser();
        EXPECT_EQ(panel->controlText(kIdUserName), "alice");
        EXPECT_EQ(panel->getUserColour(), row.colour) << "status " << row.status;
        EXPECT_EQ(panel->textColourOf(kIdUserName), row.text) << "status " << row.status;
        EXPECT_EQ(panel->backgroundOf(kIdUserName), kBlack);
    }
}

// The answerer unchecks sound and accepts only the settings dialog and answers 0 to any other
// dialog. CSoundCue is rebuilt with a null device factory so no sound plays, and the factory is
// reset at the end so later tests keep theirs.
TEST_F(ClientPanelTest, PropatyButtonRunsTheSettingsDialogAndAppliesTheSoundSwitch) {
    CSoundCue::releaseInstance();
    CSoundCue::setDeviceFactoryForTest([] { return nullptr; });  // silent
    int runs = 0;
    ui::setModalAnswerer([&runs](QDialog& d) {
        auto* dialog = qobject_cast<CPropatyDlg*>(&d);
        if (dialog == nullptr) {
            return 0;
        }
        ++runs;
        dialog->soundCheck()->setChecked(false);
        dialog->accept();
        return dialog->result();
    });
    panel->getStatusBar().getPropatyButton()->click();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(settings.getSoundMode(), 0);
    EXPECT_EQ(CSoundCue::getInstance()->enabled, 0);
    EXPECT_EQ(panel->getStatusBar().getText(), "Client [21]");
    CSoundCue::releaseInstance();
    CSoundCue::setDeviceFactoryForTest({});
}

// Losing the attachment restarts the countdown, whether the timer sees the loss or only
// changeAttachStatus does. Either way, the next attached tick connects.
TEST_F(ClientPanelTest, ALostAttachmentRestartsTheCountdownSoTheNextOneConnectsAtOnce) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("bob");
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    ASSERT_EQ(controller.count("connectSelectedUser"), 1);
    for (int tick = 0; tick < 100; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    ASSERT_GT(panel->getAutoConnectCountdown(), 0);
    // Lost, seen by the timer: re-attached, the first tick connects.
    controller.attachStatus = 0;
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    controller.attachStatus = 1;
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    EXPECT_EQ(controller.count("connectSelectedUser"), 2);
    // Lost and back between two ticks: the status change alone restarts it.
    panel->changeAttachStatus(0);
    panel->changeAttachStatus(1);
    panel->onTimer(CGatePanel::kAutoConnectTimer);
    EXPECT_EQ(controller.count("connectSelectedUser"), 3);
    // While attached the repetition stays at kAutoConnectRetryMs.
    for (int tick = 0; tick < 100; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_EQ(controller.count("connectSelectedUser"), 3);
}

// Each errno gives its own text with the port in it. The local lamp stays dark while the listener
// fails. retryListen runs every kListenRetryTicks lamp ticks, so 2 × kListenRetryTicks − 1 further
// ticks give two retries. Once a retry opens, the usual line and the green lamp return.
TEST_F(ClientPanelTest, AListenerThatCannotOpenIsShownRetriedAndClearedWhenItListens) {
    const struct {
        int error;
        const char* text;
    } rows[] = {
        {EADDRINUSE, "ポート2121で待ち受けできません(使用中)!"},
        {EACCES, "ポート2121で待ち受けできません(権限がありません)!"},
        {EMFILE, "ポート2121で待ち受けできません(エラー24)!"},
    };
    for (const auto& row : rows) {
        controller.calls.clear();
        controller.retryOpens = false;
        controller.listenError = row.error;
        controller.listenPort = 2121;
        controller.anyStream = 1;
        panel->setGateOpen(1);
        panel->onTimer(CGatePanel::kLampTimer);
        panel->onTimer(CGatePanel::kStatusTimer);
        EXPECT_EQ(message(), row.text) << row.error;
        EXPECT_EQ(panel->controlText(kIdStatusLine).toStdString(), row.text) << row.error;
        EXPECT_EQ(panel->backgroundOf(kIdStatusLine), CGatePanel::red()) << row.error;
        EXPECT_EQ(panel->controlText(kIdLampLocal), "L") << row.error;
        EXPECT_EQ(panel->backgroundOf(kIdLampLocal), kBlack) << row.error;
        // Tried again every kListenRetryTicks lamp ticks while it fails.
        for (int tick = 1; tick < CClientDlg::kListenRetryTicks * 2; ++tick) {
            panel->onTimer(CGatePanel::kLampTimer);
        }
        EXPECT_EQ(controller.count("retryListen"), 2) << row.error;
        EXPECT_EQ(message(), row.text) << row.error;
        // The port frees: the next retry listens and the usual line returns.
        controller.retryOpens = true;
        controller.accepting = 1;
        for (int tick = 0; tick < CClientDlg::kListenRetryTicks; ++tick) {
            panel->onTimer(CGatePanel::kLampTimer);
        }
        panel->onTimer(CGatePanel::kStatusTimer);
        EXPECT_EQ(message(), "Gateは開いています") << row.error;
        EXPECT_EQ(panel->backgroundOf(kIdLampLocal), CGatePanel::green()) << row.error;
        EXPECT_EQ(panel->backgroundOf(kIdStatusLine), kBlack) << row.error;
        controller.accepting = 0;
    }
    EXPECT_TRUE(capture.traced("UI listen: port 2121 open now\n"));
}

// A peer failure stays on the line until a later lamp tick sees the peer connected, or until the
// gate is closed.
TEST_F(ClientPanelTest, APeerThatCannotReachItsFtpServerIsShownUntilItsSideConnects) {
    controller.anyStream = 1;
    panel->setGateOpen(1);
    controller.peerFailures = 1;
    panel->onTimer(CGatePanel::kLampTimer);
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(message(), "相手側でFTPサーバに接続できませんでした!");
    EXPECT_EQ(panel->backgroundOf(kIdStatusLine), CGatePanel::red());
    panel->onTimer(CGatePanel::kLampTimer);  // no new failure: it stays
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(message(), "相手側でFTPサーバに接続できませんでした!");
    controller.peerConnected = 1;
    panel->onTimer(CGatePanel::kLampTimer);
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(message(), "Gateは開いています");
    // A closed gate forgets it too.
    controller.peerConnected = 0;
    controller.peerFailures = 1;
    panel->onTimer(CGatePanel::kLampTimer);
    panel->setGateOpen(0);
    panel->onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(message(), "Gateは閉じています");
}

// A settings object read from an ini file with LISTENPORT 2121 makes the status bar show that port
// and not 21.
TEST_F(ClientPanelTest, StatusBarShowsThePortTheClientReallyListensOn) {
    dir.write("QuillonForFTP.ini", "[CLIENT]\nLISTENPORT=2121\n");
    CPropaty moved;
    moved.loadIni();
    CClientDlg other(&moved, &controller);
    other.initDialog();
    EXPECT_EQ(other.getStatusBar().getText(), "Client [2121]");
}

TEST_F(ClientPanelTest, StatusBarReadsClientAndIsAmber) {
    EXPECT_EQ(panel->getStatusBar().getText(), "Client [21]");
    EXPECT_EQ(panel->getStatusBar().modeColour(), CLogoDlg::amber());
    EXPECT_EQ(panel->getStatusBar().width(), panel->width());
}

// The panel built under an English locale: every text it shows, the
// messages of its buttons, its status line and its traces in English; the
// gate button still works by what it reads.
TEST(ClientPanelInEnglishTest, ReadsInEnglishAndTracesWhatItShows) {
    WindowLanguageScope english("en");
    ASSERT_TRUE(english.isInstalled());
    TempDirectory dir;
    TraceAndModalCapture capture;
    CPropaty settings;
    settings.setAppMode(1);
    FakeController controller;
    controller.contacts = {"alice", "bob"};
    CClientDlg panel(&settings, &controller);
    panel.initDialog();
    panel.show();
    auto message = [&] { return panel.getMessageLine().getText(); };

    EXPECT_EQ(panel.controlText(kIdGateButton), "Open");
    EXPECT_EQ(panel.controlText(kIdSelectButton), "Next");
    EXPECT_EQ(panel.controlText(kIdStatusLine), "The gate is closed.");
    EXPECT_EQ(panel.getStatusBar().getPropatyButton()->text(), "Settings");
    EXPECT_EQ(panel.getStatusBar().getText(), "Client [21]");

    panel.onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(panel.controlText(kIdStatusLine), "The gate is closed");
    EXPECT_TRUE(capture.traced("UI status: The gate is closed\n"));

    controller.connectable = 0;
    QTest::mouseClick(qobject_cast<QPushButton*>(panel.control(kIdGateButton)), Qt::LeftButton);
    EXPECT_EQ(message(), "The selected contact cannot take a connection now");
    controller.connectable = 1;
    QTest::mouseClick(qobject_cast<QPushButton*>(panel.control(kIdGateButton)), Qt::LeftButton);
    EXPECT_EQ(message(), "Opening the gate");
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);

    panel.setGateOpen(1);
    EXPECT_EQ(panel.controlText(kIdGateButton), "Close");
    panel.onSelectButton();
    EXPECT_EQ(message(), "The contact cannot be changed now.");
    // kMessageTicks + 1 status ticks let the temporary refusal expire, so the line falls back to
    // the gate-open text with its rates.
    for (int tick = 0; tick <= CMsg::kMessageTicks; ++tick) {
        panel.onTimer(CGatePanel::kStatusTimer);
    }
    panel.setRates(1500, 0);
    panel.onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(panel.controlText(kIdStatusLine), "The gate is open: out 1.5, in 0.0 KB/s");
    EXPECT_TRUE(capture.traced("UI status: The gate is open: out 1.5, in 0.0 KB/s\n"));

    // A failure is a warning in English too: white on red.
    controller.listenError = EADDRINUSE;
    controller.listenPort = 2121;
    panel.onTimer(CGatePanel::kLampTimer);
    panel.onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(message(), "Cannot listen on port 2121 (in use); trying again!");
    EXPECT_EQ(panel.backgroundOf(kIdStatusLine), CGatePanel::red());
    EXPECT_EQ(panel.textColourOf(kIdStatusLine), kWhite);
    controller.listenError = 0;

    QTest::mouseClick(qobject_cast<QPushButton*>(panel.control(kIdGateButton)), Qt::LeftButton);
    EXPECT_EQ(controller.count("disconnectAll"), 1);
    EXPECT_EQ(message(), "Closed the streams to alice");

    // Auto-connect is turned on before the gate closes, so the refusal names auto-connect and not
    // the open gate.
    settings.setAutoConnect(1);
    panel.setGateOpen(0);
    panel.onSelectButton();
    EXPECT_EQ(message(), "Automatic connection is on; the contact stays.");
}

}  // namespace
