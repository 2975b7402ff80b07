/*
 * Builds a gate panel from a dialog resource and routes its buttons and three timers to virtual
 * hooks that the client and server panels fill in. initDialog() must run once after construction:
 * it makes the status bar, writes the mode text, seeds the attach state and colours, and only then
 * starts the timers. Timer ticks go through onTimer: the status tick copies the CMsg message line
 * into the status label, and the lamp tick refreshes lamps and faults. Colours are always
 * recomputed from the lamp flags, userColour and the status text. Every trace fires only when the
 * traced text changes.
 */
#include "ui/CGatePanel.h"

#include <QLabel>
#include <QPushButton>
#include <cstdio>
#include <utility>

#include "controller/GateController.h"
#include "platform/Trace.h"
#include "resources/ResourceIds.h"
#include "skype/AttachStatus.h"
#include "support/CPropaty.h"
#include "ui/CPropatyDlg.h"
#include "ui/CSoundCue.h"
#include "ui/ModalSeam.h"
#include "ui/WindowText.h"

namespace {
// Size of the closeGate message and the traced lamp line; snprintf cuts longer text to 99 bytes
// plus the terminator.
constexpr size_t kMessageBytes = 100;
constexpr const char* kConnectDone = QT_TRANSLATE_NOOP("QuillonWindow", "接続操作を行いました");
constexpr const char* kNotConnectable =
    QT_TRANSLATE_NOOP("QuillonWindow", "現在選択中のユーザは接続可能状態ではありません");
constexpr const char* kDisconnectDone =
    QT_TRANSLATE_NOOP("QuillonWindow", "%sへのSKYPE STREAM切断操作を行いました");
constexpr const char* kNoUserSelected = QT_TRANSLATE_NOOP("QuillonWindow", "(未選択)");
// The gate button's two texts; the button reads the first while a press
// opens the gate.
constexpr const char* kGateOpenText = QT_TRANSLATE_NOOP("QuillonWindow", "open");
constexpr const char* kGateCloseText = QT_TRANSLATE_NOOP("QuillonWindow", "close");
constexpr const char* kCannotSwitch =
    QT_TRANSLATE_NOOP("QuillonWindow", "現在ユーザ切り替えはできません。");

// Names a lamp background for the trace. Any unlisted colour, including the panel gray and the
// invalid QColor that backgroundOf returns for an unknown id, reads "gray".
const char* colourName(const QColor& c) {
    if (c == CGatePanel::green()) {
        return "green";
    }
    if (c == CGatePanel::red()) {
        return "red";
    }
    if (c == CGatePanel::blue()) {
        return "blue";
    }
    if (c == QColor(0, 0, 0)) {
        return "black";
    }
    if (c == QColor(255, 255, 255)) {
        return "white";
    }
    return "gray";
}
}  // namespace

CGatePanel::CGatePanel(int dialogId, CPropaty* settingsRef, GateController* controllerRef,
                       QWidget* parent)
    : QWidget(parent), settings(settingsRef), controller(controllerRef) {
    // The controls exist only after build, so every controlAs lookup below must follow it.
    builder.build(*this, dialogId);
    gateButton = builder.controlAs<QPushButton>(resources::kIdGateButton);
    selectButton = builder.controlAs<QPushButton>(resources::kIdSelectButton);
    lampLocal = builder.controlAs<QLabel>(resources::kIdLampLocal);
    lampPeerLabel = builder.controlAs<QLabel>(resources::kIdLampPeer);
    userName = builder.controlAs<QLabel>(resources::kIdUserName);
    statusLine = builder.controlAs<QLabel>(resources::kIdStatusLine);
    // The lambdas call the virtual hooks, so the subclass's onBconnect and onSelectButton run.
    connect(gateButton, &QPushButton::clicked, this, [this] { onBconnect(); });
    connect(selectButton, &QPushButton::clicked, this, [this] { onSelectButton(); });
    // The Qt timers are always connected but started only when there is no GUI loop (startTimers).
    connect(&statusTimer, &QTimer::timeout, this, [this] { onTimer(kStatusTimer); });
    connect(&lampTimer, &QTimer::timeout, this, [this] { onTimer(kLampTimer); });
    connect(&autoConnectTimer, &QTimer::timeout, this, [this] { onTimer(kAutoConnectTimer); });

    QPalette own = palette();
    own.setColor(QPalette::Window, gray());
    own.setColor(QPalette::Button, gray());
    setPalette(own);
    setAutoFillBackground(true);
}

// Removes the loop timers, whose callbacks capture this, before the panel goes away.
CGatePanel::~CGatePanel() {
    stopTimers();
}

void CGatePanel::startTimers() {
    // Stopping first means a second call replaces the timers instead of adding a second set.
    stopTimers();
    if (platform::hasGuiLoop()) {
        timerLoop = &platform::guiLoop();
        const std::pair<int, int> timers[] = {{kStatusTimer, kStatusPeriodMs},
                                              {kLampTimer, kLampPeriodMs},
                                              {kAutoConnectTimer, kAutoConnectPeriodMs}};
        for (const auto& [id, periodMs] : timers) {
            // The id is captured by value per timer; each may fire up to kTimerSlackMs late.
            loopTimers.push_back(timerLoop->addCoarseTimer(
                periodMs, kTimerSlackMs, [this, timerId = id] { onTimer(timerId); }));
        }
        // Returning here keeps the Qt timers from also running, which would double every tick.
        return;
    }
    statusTimer.start(kStatusPeriodMs);
    lampTimer.start(kLampPeriodMs);
    autoConnectTimer.start(kAutoConnectPeriodMs);
}

void CGatePanel::stopTimers() {
    statusTimer.stop();
    lampTimer.stop();
    autoConnectTimer.stop();
    // The loop may be gone already (the program unsets it after the main
    // dialog); its timers went with it then.
    if (timerLoop != nullptr && platform::hasGuiLoop() && &platform::guiLoop() == timerLoop) {
        // Timers are removed only from the loop they were added to, and only while it is still the
        // current GUI loop.
        for (platform::EventLoop::TimerId id : loopTimers) {
            timerLoop->removeTimer(id);
        }
    }
    loopTimers.clear();
    timerLoop = nullptr;
}

void CGatePanel::initDialog() {
    // A child of the panel, so Qt deletes it with the panel. It must exist before setModeText,
    // which writes into it.
    statusBar = new CLogoDlg(this);
    statusBar->addListener(this);
    setModeText();
    statusBar->setGeometry(0, 0, width(), statusBar->height());
    statusBar->show();
    if (controller != nullptr) {
        messageLine.setAttachState(controller->getAttachStatus());
    }
    refreshColours();
    startTimers();
}

void CGatePanel::onTimer(int timerId) {
    switch (timerId) {
        // tick() may change the text. The label, the trace and the colours are updated only when
        // the text differs, and the colours matter because a warning text turns the line red.
        case kStatusTimer: {
            messageLine.tick();
            const QString text = QString::fromStdString(messageLine.getText());
            if (text != statusLine->text()) {
                statusLine->setText(text);
                platform::trace("UI status: %s\n", messageLine.getText().c_str());
                refreshColours();
            }
            break;
        }
        // Order matters: lamps first, then faults, then colours from the new lamp flags. A fault
        // set here reaches the label on the next status tick. Nothing runs without a controller.
        case kLampTimer:
            if (controller != nullptr) {
                updateLamps();
                checkFaults();
                refreshColours();
            }
            break;
        case kAutoConnectTimer:
            autoConnectTick();
            break;
        default:
            break;
    }
}

void CGatePanel::showMessage(const char* text) {
    messageLine.setTemporary(ui::windowTextUtf8(text).c_str());
}

// Relies on setGateOpen having written the translated "open" or "close"; before any setGateOpen
// call, this depends on the resource's initial text.
bool CGatePanel::gateButtonOpens() const {
    return gateButton->text() == ui::windowText(kGateOpenText);
}

void CGatePanel::openGate() {
    if (settings == nullptr || controller == nullptr) {
        return;
    }
    // Connects only when the controller reports exactly 1; otherwise only the refusal message is
    // shown.
    if (controller->isSelectedUserConnectable() == 1) {
        controller->connectSelectedUser();
        showMessage(kConnectDone);
    } else {
        showMessage(kNotConnectable);
    }
}

void CGatePanel::closeGate() {
    if (controller == nullptr) {
        return;
    }
    // The name is read before disconnectAll, and an empty name is replaced by the translated
    // "(未選択)".
    std::string name = controller->getSelectedUserName();
    if (name.empty()) {
        name = ui::windowTextUtf8(kNoUserSelected);
    }
    controller->disconnectAll();
    char buffer[kMessageBytes];
    const std::string format = ui::windowTextUtf8(kDisconnectDone);
    // The translated format supplies the %s; a long name is truncated to fit kMessageBytes.
    std::snprintf(buffer, sizeof buffer, format.c_str(), name.c_str());
    messageLine.setTemporary(buffer);
}

void CGatePanel::selectStep() {
    // setGateOpen disables the select button while the gate is open, so switching contacts is
    // refused then.
    if (selectButton->isEnabled()) {
        if (controller == nullptr) {
            return;
        }
        controller->selectNextUser();
        if (controller->isSelectedUserConnectable() == 1) {
            CSoundCue::getInstance()->playUserConnectable();
        } else {
            CSoundCue::getInstance()->playUserNotConnectable();
        }
    } else {
        showMessage(kCannotSwitch);
    }
}

void CGatePanel::showSelectedUser() {
    if (controller == nullptr) {
        return;
    }
    const std::string name = controller->getSelectedUserName();
    userName->setText(QString::fromStdString(name));
    // userColour stays 0 unless the status is 2. It is then 2 if the contact is connectable, else
    // 1. Both 0 and 1 draw blue.
    userColour = 0;
    if (controller->getSelectedUserStatus() == 2) {
        userColour = controller->isSelectedUserConnectable() == 1 ? 2 : 1;
    }
    refreshColours();
    // The trace key folds 0 and 1 into "blue", so a change between them is not traced.
    std::string shown = name + (userColour == 2 ? " green" : " blue");
    if (shown != tracedUser) {
        tracedUser = std::move(shown);
        platform::trace("UI user: %s\n", tracedUser.c_str());
    }
}

void CGatePanel::setGateOpen(int open) {
    messageLine.setGateOpen(open);
    // Only 1 counts as open; any other value is handled as closed.
    const bool isOpen = open == 1;
    if (!isOpen) {
        messageLine.setFault(nullptr);  // a closed gate has nothing left to fail
    }
    gateButton->setText(ui::windowText(isOpen ? kGateCloseText : kGateOpenText));
    // While the gate is open, contact selection and the properties button are locked.
    selectButton->setEnabled(!isOpen);
    if (statusBar != nullptr) {
        statusBar->getPropatyButton()->setEnabled(!isOpen);
    }
}

void CGatePanel::setRates(double sent, double received) {
    messageLine.setRates(sent, received);
}

void CGatePanel::changeAttachStatus(int status) {
    platform::trace("%s::changeAttachStatus():notify from SkypeCom status chenge %d\n", traceName(),
                    status);
    // The message line and the hook are updated before the statusBar check, so they take effect
    // even before initDialog.
    messageLine.setAttachState(status);
    attachStatusChanged(status);
    if (statusBar == nullptr) {
        return;
    }
    CLed& led = statusBar->getLed();
    switch (status) {
        case SKYPECONTROLAPI_ATTACH_SUCCESS:
            led.setState(CLed::kGreen);
            break;
        case SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION:
            led.setState(CLed::kBlue);
            break;
        case SKYPECONTROLAPI_NO_ATTACH:
        case SKYPECONTROLAPI_ATTACH_REFUSED:
            led.setState(CLed::kRed);
            break;
        default:
            break;  // not available (4) and available again (32769) leave the lamp as it is
    }
    // tracedLed starts at -1, so the first status always traces the lamp.
    if (led.getState() != tracedLed) {
        tracedLed = led.getState();
        platform::trace("UI led: %s\n", CLed::nameOf(tracedLed));
    }
}

void CGatePanel::notifyPropatyButton() {
    CPropatyDlg dialog(settings, controller, this);
    // Only an accepted dialog reapplies the sound setting and the mode text, for example a changed
    // listen port; a cancelled one changes nothing here.
    if (ui::runModal(dialog) == QDialog::Accepted) {
        if (settings != nullptr) {
            CSoundCue::getInstance()->enabled = settings->getSoundMode();
        }
        setModeText();
    }
}

void CGatePanel::setLampTexts(const char* local, const char* peer) {
    lampLocal->setText(QString::fromUtf8(local));
    lampPeerLabel->setText(QString::fromUtf8(peer));
}

void CGatePanel::setLabelColours(QLabel* label, const QColor& text, const QColor& background) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Window, background);
    label->setPalette(p);
    label->setAutoFillBackground(true);
}

void CGatePanel::refreshColours() {
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);
    setLabelColours(lampLocal, white, isLocalLampLit() ? green() : black);
    setLabelColours(lampPeerLabel, white, lampPeer ? green() : black);
    setLabelColours(userName, userColour == 2 ? green() : blue(), black);
    // A "!" after the first character marks a warning: white on red.
    const std::string status = statusLine->text().toStdString();
    // The search starts at index 1: "!abc" stays green on black, while "Port!" turns white on red.
    const bool warning = status.find('!', 1) != std::string::npos;
    setLabelColours(statusLine, warning ? white : green(), warning ? red() : black);
    // Traced after the palettes are set, because traceLamps reads the backgrounds back from the
    // labels.
    traceLamps();
}

void CGatePanel::traceLamps() {
    char buffer[kMessageBytes];
    std::snprintf(buffer, sizeof buffer, "UI lamps: local %s %s, peer %s %s\n",
                  lampLocal->text().toUtf8().constData(),
                  colourName(backgroundOf(resources::kIdLampLocal)),
                  lampPeerLabel->text().toUtf8().constData(),
                  colourName(backgroundOf(resources::kIdLampPeer)));
    // Repeated refreshes with unchanged lamps write nothing to the trace.
    if (tracedLamps != buffer) {
        tracedLamps = buffer;
        platform::trace("%s", buffer);
    }
}

// Gives the text of a label or push button; any other widget, or an unknown id, gives an empty
// QString.
QString CGatePanel::controlText(int controlId) const {
    QWidget* w = builder.control(controlId);
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->text();
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        return button->text();
    }
    return QString();
}

bool CGatePanel::isControlEnabled(int controlId) const {
    QWidget* w = builder.control(controlId);
    return w != nullptr && w->isEnabled();
}

// An unknown id gives an invalid QColor, which matches no named colour in colourName.
QColor CGatePanel::backgroundOf(int controlId) const {
    QWidget* w = builder.control(controlId);
    return w != nullptr ? w->palette().color(QPalette::Window) : QColor();
}

QColor CGatePanel::textColourOf(int controlId) const {
    QWidget* w = builder.control(controlId);
    return w != nullptr ? w->palette().color(QPalette::WindowText) : QColor();
}
