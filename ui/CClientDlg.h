#pragma once

#include "ui/CGatePanel.h"

// The panel of Client mode (dialog 130), beside the FTP client: the user
// chooses the contact, opens and closes the gate, and the panel connects on
// its own when the settings ask for automatic connection.
class CClientDlg : public CGatePanel {
    Q_OBJECT
public:
    // The automatic connection connects at once, then again every
    // kAutoConnectRetryMs while the contact stays connectable: a countdown of
    // kAutoConnectRepeatTicks ticks, then the tick that connects.
    static constexpr int kAutoConnectRepeatTicks = 600;
    static constexpr int kAutoConnectRetryMs =
        (kAutoConnectRepeatTicks + 1) * kAutoConnectPeriodMs;  // 60.1 s
    // When the gate's stream ends, the automatic connection comes at most
    // this many ticks (3 s) after the contact is connectable again, and is
    // tried again at that pace until a stream is back, for at most
    // kQuickReconnectTicks ticks (60 s) of the contact being connectable: the
    // contact's list may still name a peer whose driver is only coming back.
    static constexpr int kAutoConnectAfterLossTicks = 30;
    static constexpr int kQuickReconnectTicks = 600;
    // A listener that could not be opened is tried again every 6 lamp
    // ticks of 500 ms: every 3 s while the gate stays open.
    static constexpr int kListenRetryTicks = 6;

    CClientDlg(CPropaty* settings, GateController* controller, QWidget* parent = nullptr);

    void onSelectButton() override;
    void onBconnect() override;

    int getLampAccepting() const { return lampAccepting; }
    int getAutoConnectCountdown() const { return autoConnectCountdown; }

protected:
    const char* traceName() const override { return "CClientDlg"; }
    void setModeText() override;
    void updateLamps() override;
    void autoConnectTick() override;
    bool isLocalLampLit() const override { return lampAccepting != 0 || lampConnected != 0; }
    void checkFaults() override;
    void attachStatusChanged(int status) override;

private:
    int lampAccepting = 0;
    int autoConnectCountdown = 0;
    int listenRetryTicks = 0;
    bool peerFailureShown = false;  // the fault line holds the peer's failure
    bool gateHadStream = false;  // at the last automatic-connection tick
    int quickReconnectTicks = 0;  // connectable ticks left for quick attempts after a loss
};
