/*
 * Tests the server panel CServerDlg against a FakeController, which records each call by name for
 * count() and exposes the status fields the panel reads. The panel never waits on real timers:
 * each test calls onTimer with a CGatePanel timer id to run one tick of the lamp, status or
 * auto-connect handler. TraceAndModalCapture keeps the trace lines so a test can check the panel's
 * own trace output. The English test installs its language scope before building the panel, so
 * every text the panel builds is English.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <QPushButton>
#include <QTest>
#include <memory>

#include "FakeController.h"
#include "QtTestEnvironment.h"
#include "TempDirectory.h"
#include "platform/ProcessFlags.h"
#include "resources/ResourceIds.h"
#include "support/CPropaty.h"
#include "ui/CServerDlg.h"

using namespace resources;

namespace {

// Members are destroyed in reverse order, so panel goes before the controller and settings it
// holds pointers to.
class ServerPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets the debug flag, because a test may have left it on; TearDown resets it again on
        // the way out.
        platform::setDebugMode(false);
        // The close messages checked below name alice, the first of these contacts.
        controller.contacts = {"alice", "bob"};
        panel = std::make_unique<CServerDlg>(&settings, &controller);
        panel->initDialog();
        panel->show();
    }
    void TearDown() override { platform::setDebugMode(false); }
    std::string message() { return panel->getMessageLine().getText(); }
    // Sends a real mouse click, so the button's signal connection is tested, not only its handler.
    void clickGate() {
        QTest::mouseClick(qobject_cast<QPushButton*>(panel->control(kIdGateButton)),
                          Qt::LeftButton);
    }

    TempDirectory dir;
    TraceAndModalCapture capture;
    CPropaty settings;
    FakeController controller;
    std::unique_ptr<CServerDlg> panel;
};

// The same button refuses and only traces outside debug mode, then connects once debug mode is
// switched on.
TEST_F(ServerPanelTest, OpenButtonOpensOnlyInDebugMode) {
    clickGate();
    EXPECT_EQ(message(), "SERVERからの接続はできません");
    EXPECT_EQ(controller.count("connectSelectedUser"), 0);
    EXPECT_TRUE(capture.traced("CServerDlg::OnBconnect()\n"));

    platform::setDebugMode(true);
    clickGate();
    EXPECT_EQ(message(), "接続操作を行いました");
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
}

TEST_F(ServerPanelTest, OpenMessageOpensEvenOutsideDebugMode) {
    // Calling openGate directly connects even though debug mode was reset in SetUp.
    panel->openGate();  // what the private message 1226 does
    EXPECT_EQ(controller.count("connectSelectedUser"), 1);
}

TEST_F(ServerPanelTest, CloseClosesEveryStreamWithOrWithoutDebugMode) {
    // Runs the close path once with debug mode off and once with it on, so closing never depends
    // on the flag.
    for (bool debug : {false, true}) {
        platform::setDebugMode(debug);
        // Clears the recorded calls on each pass, so the count of 1 belongs to that pass alone.
        controller.calls.clear();
        // With the gate marked open, the click closes instead of opening.
        panel->setGateOpen(1);
        clickGate();
        EXPECT_EQ(controller.count("disconnectAll"), 1) << "debug " << debug;
        EXPECT_EQ(message(), "aliceへのSKYPE STREAM切断操作を行いました");
    }
}

// In these rows the lamp turns green only when attach and connected are both 1: accepting alone,
// or connected with attach 0, leaves it black.
TEST_F(ServerPanelTest, LocalLampAlwaysReadsCAndIsGreenOnlyWhileConnected) {
    const QColor black(0, 0, 0);
    const struct {
        int attach, accepting, connected;
        QColor local;
    } rows[] = {{1, 1, 0, black}, {1, 0, 1, CGatePanel::green()}, {0, 1, 1, black}};
    for (const auto& row : rows) {
        controller.attachStatus = row.attach;
        controller.accepting = row.accepting;
        controller.connected = row.connected;
        panel->onTimer(CGatePanel::kLampTimer);
        EXPECT_EQ(panel->controlText(kIdLampLocal), "C") << "connected " << row.connected;
        EXPECT_EQ(panel->backgroundOf(kIdLampLocal), row.local)
            << "attach " << row.attach << " accepting " << row.accepting;
    }
}

// Ten auto-connect ticks with auto-connect set make no controller call, and the select button
// still moves to the next user.
TEST_F(ServerPanelTest, AutoConnectSettingsHaveNoEffect) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("bob");
    for (int tick = 0; tick < 10; ++tick) {
        panel->onTimer(CGatePanel::kAutoConnectTimer);
    }
    EXPECT_TRUE(controller.calls.empty());
    panel->onSelectButton();
    EXPECT_EQ(controller.count("selectNextUser"), 1);
    EXPECT_NE(message(), "自動接続モードです。ユーザの切り替えはできません。");

    // With the gate open the select button is refused, so the selectNextUser count stays at 1.
    panel->setGateOpen(1);
    panel->onSelectButton();
    EXPECT_EQ(message(), "現在ユーザ切り替えはできません。");
    EXPECT_EQ(controller.count("selectNextUser"), 1);
}

// The bar starts yellow with the label "Server [21]"; setClientText(21) turns the bar and its
// button amber, and the LED stays pale yellow.
TEST_F(ServerPanelTest, StatusBarReadsServerAndIsYellowWithAPaleYellowLamp) {
    CLogoDlg& bar = panel->getStatusBar();
    EXPECT_EQ(bar.getText(), "Server [21]");
    EXPECT_EQ(bar.modeColour(), CLogoDlg::yellow());
    EXPECT_EQ(bar.palette().color(QPalette::Window), CLogoDlg::yellow());
    EXPECT_EQ(bar.getPropatyButton()->palette().color(QPalette::Button), CLogoDlg::yellow());
    EXPECT_EQ(bar.getLed().palette().color(QPalette::Window), CLogoDlg::paleYellow());
    bar.setClientText(21);
    EXPECT_EQ(bar.palette().color(QPalette::Window), CLogoDlg::amber());
    EXPECT_EQ(bar.getPropatyButton()->palette().color(QPalette::Button), CLogoDlg::amber());
    EXPECT_EQ(bar.getLed().palette().color(QPalette::Window), CLogoDlg::paleYellow());
}

// A missing ini file or a missing PORT falls back to localhost and 21, and each errno maps to its
// own reason.
TEST_F(ServerPanelTest, AnFtpServerThatCannotBeReachedIsNamedUntilAConnectionGetsThrough) {
    const struct {
        const char* ini;
        int error;
        const char* text;
    } rows[] = {
        {"", ECONNREFUSED, "FTPサーバlocalhost:21に接続できません(接続拒否)!"},
        {"[SERVER]\nHOST=127.0.0.1\nPORT=2100\n", ETIMEDOUT,
         "FTPサーバ127.0.0.1:2100に接続できません(時間切れ)!"},
        {"[SERVER]\nHOST=ftp.invalid\n", EADDRNOTAVAIL,
         "FTPサーバftp.invalid:21に接続できません(アドレスがありません)!"},
    };
    for (const auto& row : rows) {
        // The ini file is rewritten and reloaded for every row, so no row inherits the host of the
        // row before it.
        dir.write("QuillonForFTP.ini", row.ini);
        settings.loadIni();
        controller.connected = 0;
        controller.anyStream = 1;
        panel->setGateOpen(1);
        controller.serverFailures = 1;
        controller.serverError = row.error;
        // Each round runs the lamp timer first and then the status timer, and the message is read
        // only after both.
        panel->onTimer(CGatePanel::kLampTimer);
        panel->onTimer(CGatePanel::kStatusTimer);
        EXPECT_EQ(message(), row.text) << row.ini;
        EXPECT_EQ(panel->backgroundOf(kIdStatusLine), CGatePanel::red()) << row.ini;
        panel->onTimer(CGatePanel::kLampTimer);
        panel->onTimer(CGatePanel::kStatusTimer);
        // A second failing round keeps the same red warning.
        EXPECT_EQ(message(), row.text) << row.ini;  // it stays
        // Once a connection gets through, the next round replaces the warning with the open-gate
        // text.
        controller.connected = 1;
        panel->onTimer(CGatePanel::kLampTimer);
        panel->onTimer(CGatePanel::kStatusTimer);
        EXPECT_EQ(message(), "Gateは開いています") << row.ini;
    }
}

TEST_F(ServerPanelTest, TraceNamesTheServerPanel) {
    // The trace names CServerDlg, and attach status 3 turns the status bar's LED red.
    panel->changeAttachStatus(3);
    EXPECT_TRUE(
        capture.traced("CServerDlg::changeAttachStatus():notify from SkypeCom status chenge 3\n"));
    EXPECT_EQ(panel->getStatusBar().getLed().getState(), CLed::kRed);
}

// The server panel under an English locale.
TEST(ServerPanelInEnglishTest, ReadsInEnglish) {
    // The scope is built before the panel, so the panel speaks English; at its end it restores
    // "ja".
    WindowLanguageScope english("en");
    ASSERT_TRUE(english.isInstalled());
    platform::setDebugMode(false);
    TempDirectory dir;
    TraceAndModalCapture capture;
    CPropaty settings;
    FakeController controller;
    controller.contacts = {"alice"};
    // Declared after the controller and settings it points to, so it is destroyed before them.
    CServerDlg panel(&settings, &controller);
    panel.initDialog();
    panel.show();
    auto message = [&] { return panel.getMessageLine().getText(); };

    EXPECT_EQ(panel.controlText(kIdGateButton), "Open");
    EXPECT_EQ(panel.controlText(kIdSelectButton), "Next");
    EXPECT_EQ(panel.getStatusBar().getPropatyButton()->text(), "Settings");
    EXPECT_EQ(panel.getStatusBar().getText(), "Server [21]");

    QTest::mouseClick(qobject_cast<QPushButton*>(panel.control(kIdGateButton)), Qt::LeftButton);
    EXPECT_EQ(message(), "Only the Client can open the gate");
    EXPECT_EQ(controller.count("connectSelectedUser"), 0);

    controller.attachStatus = 2;
    panel.changeAttachStatus(2);
    // The loop runs the status timer kMessageTicks + 1 times (ticks 0 through kMessageTicks)
    // before the status line is read.
    for (int tick = 0; tick <= CMsg::kMessageTicks; ++tick) {
        panel.onTimer(CGatePanel::kStatusTimer);
    }
    EXPECT_EQ(panel.controlText(kIdStatusLine), "Waiting for the communication driver's approval");
    EXPECT_TRUE(capture.traced("UI status: Waiting for the communication driver's approval\n"));

    controller.attachStatus = 1;
    panel.changeAttachStatus(1);
    controller.anyStream = 1;
    panel.setGateOpen(1);
    controller.serverFailures = 1;
    controller.serverError = ECONNREFUSED;
    // A lamp tick and then a status tick with one server failure give the English warning on red.
    panel.onTimer(CGatePanel::kLampTimer);
    panel.onTimer(CGatePanel::kStatusTimer);
    EXPECT_EQ(panel.controlText(kIdStatusLine), "Cannot reach FTP server localhost:21 (refused)!");
    EXPECT_EQ(panel.backgroundOf(kIdStatusLine), CGatePanel::red());

    // "Close" closes in English as "close" does.
    QTest::mouseClick(qobject_cast<QPushButton*>(panel.control(kIdGateButton)), Qt::LeftButton);
    // The gate was marked open, so this click closes every stream and names alice, the only
    // contact.
    EXPECT_EQ(controller.count("disconnectAll"), 1);
    EXPECT_EQ(message(), "Closed the streams to alice");
}

}  // namespace
