/*
 * The gateway's main window: it builds its widgets from the kDialogMain layout, holds one gate
 * panel (client or server, by the settings' app mode) and passes controller notifications and
 * private messages to that panel. After construction, initDialog must run once: it loads the
 * settings, creates the panel, registers with the controller, places and shows the window, then
 * reports settings-load warnings. destroyWindow undoes this, runs only once, and is also called
 * from the destructor. The process-wide gGateWasOpen remembers the last gate state, so connect and
 * disconnect cues play only when that state changes.
 */
#include "app/CVantryOneDlg.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <functional>

#include "controller/QuillonController.h"
#include "platform/Trace.h"
#include "resources/ResourceIds.h"
#include "resources/StringTable.h"
#include "support/CPropaty.h"
#include "support/ProfileFile.h"
#include "ui/CAboutDlg.h"
#include "ui/CAppModeDlg.h"
#include "ui/CClientDlg.h"
#include "ui/CServerDlg.h"
#include "ui/CSoundCue.h"
#include "ui/ModalSeam.h"
#include "ui/ProgramIcon.h"
#include "ui/WindowText.h"

namespace {
constexpr const char* kTitle = "QuillonForFTP Ⅱ";
constexpr const char* kCannotChangeMode =
    QT_TRANSLATE_NOOP("QuillonWindow", "接続中は変更できません.");
constexpr const char* kAskClose = QT_TRANSLATE_NOOP("QuillonWindow", "接続中ですが終了しますか？");
constexpr const char* kCannotWrite = QT_TRANSLATE_NOOP(
    "QuillonWindow",
    "設定ファイル %1 に書き込めませんでした。\n変更はプログラムの終了まで有効です。");
// Clears the low four bits of a command before the switch in onSystemCommand, so a command that
// differs only in those bits still matches kCommandMode or kCommandAbout.
constexpr int kSystemCommandMask = ~0xF;
constexpr const char* kSettingsWarning = QT_TRANSLATE_NOOP(
    "QuillonWindow", "設定ファイル %1 の [%2] %3=%4 は数値ではありません。%5 を使います。");
// Kept in the settings file's directory (see positionPath), apart from the settings themselves.
constexpr const char* kPositionFileName = "QuillonForFTP.window";
constexpr const char* kPositionSection = "WINDOW";
// A window without a remembered position opens one of kCascadeSteps
// window heights (and kCascadeGapPixels) below the centre, chosen by its
// settings path, so that two gateways started side by side do not cover
// each other.
constexpr int kCascadeSteps = 4;
constexpr int kCascadeGapPixels = 8;

// The gate state the previous notifyA2AModelChanged saw; one per process.
int gGateWasOpen = 0;
}  // namespace

// The layout builder creates the child widgets before any flags are set; the fixed flags give a
// plain window with a title, system menu, minimize and close boxes, but no maximize box.
CVantryOneDlg::CVantryOneDlg(CPropaty& settingsRef, QuillonController& controllerRef,
                             QWidget* parent)
    : QDialog(parent), settings(settingsRef), controller(controllerRef), icon(programIcon()) {
    builder.build(*this, resources::kDialogMain);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // The window menu from the keyboard: Shift+F10 and the Menu key.
    for (const QKeySequence& key :
         {QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        // Parented to the dialog, so Qt deletes it with the dialog; WindowShortcut makes it fire
        // only while this window is active.
        auto* shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { openWindowMenuFromKeyboard(); });
    }
}

CVantryOneDlg::~CVantryOneDlg() {
    destroyWindow();
}

// Shared by every dialog in the process, not kept per instance; tests reset it with
// resetGateWasOpenForTest.
int CVantryOneDlg::getGateWasOpen() {
    return gGateWasOpen;
}

void CVantryOneDlg::resetGateWasOpenForTest() {
    gGateWasOpen = 0;
}

// App mode 1 is client; every other value selects the server panel.
bool CVantryOneDlg::isClientMode() const {
    return settings.getAppMode() == 1;
}

// Null before createPanel and after destroyPanel, which is why every notification handler checks
// the result.
CGatePanel* CVantryOneDlg::getPanel() const {
    if (isClientMode()) {
        return clientPanel.get();
    }
    return serverPanel.get();
}

void CVantryOneDlg::initDialog() {
    setWindowIcon(icon);
    // Uses rect(), so the result depends on the current size; createPanel later fixes the size to
    // the panel's, which is why centring is repeated.
    auto centre = [this] {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - rect().center());
        }
    };
    centre();
    setWindowTitle(QString::fromUtf8(kTitle));
    // Must come before createPanel, because isClientMode reads the app mode from the loaded
    // settings.
    settings.loadIni();
    createPanel();
    controller.addListener(this);
    controller.init(reinterpret_cast<QuillonController::MainWindowHandle>(this));
    centre();
    CSoundCue* cue = CSoundCue::getInstance();
    cue->setWindow(this);
    cue->enabled = settings.getSoundMode();
    centre();
    // The cascade offset in placeWindow is added to the current position, so the window must be
    // centred just before this call.
    placeWindow();
    show();
    // Set only after show(), so savePosition never stores the position of a window that was never
    // displayed.
    windowShown = true;
    platform::trace("UI window: %d,%d\n", pos().x(), pos().y());
    presentLoadWarnings();
}

// Fills %1 to %5 in order: settings path, section, key, the raw value, and the number used
// instead.
QString CVantryOneDlg::settingsWarningText(const QString& iniPath, const QString& section,
                                           const QString& key, const QString& value, int used) {
    return ui::windowText(kSettingsWarning)
        .arg(iniPath, section, key, value, QString::number(used));
}

void CVantryOneDlg::presentLoadWarnings() {
    for (const CPropaty::LoadWarning& w : settings.getLoadWarnings()) {
        const QString text = settingsWarningText(
            QString::fromStdString(settings.getIniPath()), QString::fromStdString(w.section),
            QString::fromStdString(w.key), QString::fromStdString(w.value), w.used);
        platform::trace("UI settings: %s\n", text.toUtf8().constData());
        if (presentWarning) {
            presentWarning(text);
        } else {
            ui::messageBox(this, text, QString::fromUtf8(kTitle));
        }
    }
}

// The directory part of the settings path plus the fixed file name: "cfg/app.ini" gives
// "cfg/QuillonForFTP.window"; a path with no slash, such as "app.ini", gives
// "./QuillonForFTP.window".
QString CVantryOneDlg::positionPath() const {
    const std::string& ini = settings.getIniPath();
    const size_t slash = ini.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : ini.substr(0, slash);
    return QString::fromStdString(directory + "/" + kPositionFileName);
}

// A remembered position is used only if both LEFT and TOP parse as integers and the top-centre
// point (left plus half the width, top) lies inside some screen's available area; otherwise the
// window cascades from the centre.
void CVantryOneDlg::placeWindow() {
    ProfileFile file;
    if (file.load(positionPath().toStdString())) {
        const auto left = file.lookup(kPositionSection, "LEFT");
        const auto top = file.lookup(kPositionSection, "TOP");
        if (left && top && profile::isInt(*left) && profile::isInt(*top)) {
            const QPoint at(profile::parseLeadingInt(*left), profile::parseLeadingInt(*top));
            // Only where the title bar can still be reached.
            if (QScreen* screen = QGuiApplication::screenAt(at + QPoint(width() / 2, 0))) {
                if (screen->availableGeometry().contains(at + QPoint(width() / 2, 0))) {
                    move(at);
                    return;
                }
            }
        }
    }
    // The step is 0 to 3. The offset is (2*step - 3) * (frameHeight + 8) / 2; with frameHeight
    // 300, step 0 moves up 462, step 1 up 154, step 2 down 154 and step 3 down 462.
    const int step =
        static_cast<int>(std::hash<std::string>{}(settings.getIniPath()) % kCascadeSteps);
    // Uses the frame height when the window manager has added decorations; otherwise it estimates
    // the frame as the client height plus two gaps.
    const int frameHeight = frameGeometry().height() > height() ? frameGeometry().height()
                                                                : height() + 2 * kCascadeGapPixels;
    // Centred on the steps: from one and a half windows above to one and a
    // half below the centre.
    move(pos() +
         QPoint(0, (2 * step - (kCascadeSteps - 1)) * (frameHeight + kCascadeGapPixels) / 2));
}

// The file is loaded before setting LEFT and TOP, so its other keys are kept; makeIniDirectory
// makes sure the directory exists; a failed write is only traced.
void CVantryOneDlg::savePosition() {
    if (!windowShown) {
        return;  // the position of a window never shown is nobody's choice
    }
    ProfileFile file;
    const std::string path = positionPath().toStdString();
    settings.makeIniDirectory();
    file.load(path);
    file.set(kPositionSection, "LEFT", std::to_string(pos().x()));
    file.set(kPositionSection, "TOP", std::to_string(pos().y()));
    if (!file.save(path)) {
        platform::trace("CVantryOneDlg: cannot write %s\n", path.c_str());
    }
}

// Only the panel for the current mode is created, at the origin, and the dialog is fixed to its
// size; a mode change replaces it with destroyPanel followed by createPanel.
void CVantryOneDlg::createPanel() {
    CGatePanel* panel = nullptr;
    if (isClientMode()) {
        clientPanel = std::make_unique<CClientDlg>(&settings, &controller, this);
        panel = clientPanel.get();
    } else {
        serverPanel = std::make_unique<CServerDlg>(&settings, &controller, this);
        panel = serverPanel.get();
    }
    panel->initDialog();
    panel->move(0, 0);
    panel->show();
    // The window's client area is exactly the panel.
    setFixedSize(panel->size());
    platform::trace("UI mode: %s\n", isClientMode() ? "client" : "server");
}

void CVantryOneDlg::destroyPanel() {
    if (clientPanel) {
        clientPanel.reset();
    }
    if (serverPanel) {
        // The server panel is closed before it is released; the client panel is only reset.
        serverPanel->close();
        serverPanel.reset();
    }
}

// The windowDestroyed guard makes repeated calls (runMainDialog, then the destructor) do nothing.
// The position is saved while the window still has its shown geometry, and the panels go before
// the controller releases the windows it owns.
void CVantryOneDlg::destroyWindow() {
    if (windowDestroyed) {
        return;
    }
    windowDestroyed = true;
    savePosition();
    hide();
    destroyPanel();
    controller.destroyOwnedWindows();
    CSoundCue::releaseInstance();
}

// Puts a "-" separator before each item that has text, the same rule showWindowMenu follows; when
// both strings exist the result is "-", mode text, "-", about text.
QStringList CVantryOneDlg::windowMenuTexts() const {
    QStringList texts;
    for (int id : {resources::kStringModeItem, resources::kStringAboutItem}) {
        const char* text = resources::loadString(id);
        if (text[0] != '\0') {
            texts << QStringLiteral("-") << ui::windowText(text);
        }
    }
    return texts;
}

void CVantryOneDlg::contextMenuEvent(QContextMenuEvent* event) {
    showWindowMenu(event->globalPos());
}

void CVantryOneDlg::openWindowMenuFromKeyboard() {
    showWindowMenu(mapToGlobal(QPoint(0, 0)));
}

void CVantryOneDlg::showWindowMenu(const QPoint& globalPos) {
    QMenu menu(this);
    const struct {
        int stringId;
        int command;
    } items[] = {{resources::kStringModeItem, kCommandMode},
                 {resources::kStringAboutItem, kCommandAbout}};
    for (const auto& item : items) {
        const char* text = resources::loadString(item.stringId);
        if (text[0] == '\0') {
            continue;  // an item without a text is left out with its separator
        }
        menu.addSeparator();
        const int command = item.command;
        menu.addAction(ui::windowText(text), this, [this, command] { onSystemCommand(command); });
    }
    platform::trace("UI window menu\n");
    menu.exec(globalPos);
}

void CVantryOneDlg::onSystemCommand(int command) {
    switch (command & kSystemCommandMask) {
        case kCommandAbout: {
            CAboutDlg about(this);
            ui::runModal(about);
            break;
        }
        case kCommandMode:
            changeMode();
            break;
        default:
            break;
    }
}

// Refused while any stream exists. After the user accepts, the panel is rebuilt only if the mode
// really changed, but the settings are saved either way; if saveIni returns 0 the new mode still
// applies in memory, and the user is told it lasts until exit.
void CVantryOneDlg::changeMode() {
    if (controller.hasAnyStream() == 1) {
        ui::messageBox(this, ui::windowText(kCannotChangeMode), QString::fromUtf8(kTitle));
        return;
    }
    CAppModeDlg dialog(settings.getAppMode(), this);
    if (ui::runModal(dialog) != QDialog::Accepted) {
        return;
    }
    const int before = settings.getAppMode();
    settings.setAppMode(dialog.getMode());
    if (settings.getAppMode() != before) {
        destroyPanel();
        createPanel();
    }
    if (settings.saveIni() == 0) {
        platform::trace("CVantryOneDlg: cannot write %s\n", settings.getIniPath().c_str());
        ui::messageBox(
            this, ui::windowText(kCannotWrite).arg(QString::fromStdString(settings.getIniPath())),
            QString::fromUtf8(kTitle));
    }
}

// Returns 1 for each of the four known messages, even when there is no panel to act on, and 0 for
// any other. Close sets closeWithoutAsking so that closeEvent skips its question.
int CVantryOneDlg::onPrivateMessage(int message) {
    CGatePanel* panel = getPanel();
    switch (message) {
        case kMessageClose:
            closeWithoutAsking = 1;
            close();
            return 1;
        case kMessageOpenGate:
            if (panel != nullptr) {
                panel->openGate();
            }
            return 1;
        case kMessageCloseGate:
            if (panel != nullptr) {
                panel->closeGate();
            }
            return 1;
        case kMessageSelect:
            if (panel != nullptr) {
                panel->onSelectButton();
            }
            return 1;
        default:
            return 0;
    }
}

void CVantryOneDlg::reject() {
    close();
}  // Escape closes the way the close box does

void CVantryOneDlg::closeEvent(QCloseEvent* event) {
    // The question is asked only when stream 0 is connected and the close was not forced; No
    // leaves the dialog open.
    if (closeWithoutAsking == 0 && controller.hasConnectedStream(0) == 1) {
        const int answer =
            ui::messageBox(this, ui::windowText(kAskClose), QString::fromUtf8(kTitle),
                           QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    event->accept();
    // Ends the modal exec in runMainDialog, which then calls destroyWindow.
    done(QDialog::Rejected);
}

void CVantryOneDlg::notifyLog(const char*) {}

void CVantryOneDlg::notifySkypeComStatusChange() {
    const int status = controller.getAttachStatus();
    CGatePanel* panel = getPanel();
    // The panel is updated only when the status changes. lastAttachStatus is recorded even with no
    // panel, so a change that arrives while there is no panel is not replayed later.
    if (status != lastAttachStatus && panel != nullptr) {
        panel->changeAttachStatus(status);
    }
    lastAttachStatus = status;
    platform::trace("notify from SkypeCom status chenge %d\n", status);
}

void CVantryOneDlg::notifyModelChanged() {
    if (CGatePanel* panel = getPanel()) {
        panel->showSelectedUser();
    }
}

void CVantryOneDlg::notifyA2AModelChanged() {
    // Cues play only on a change: 0 to 1 plays the connect cue and, in client mode, announces
    // through announceOpen (ret is 0 when no announcer is set); 1 to 0 plays the disconnect cue.
    // The panel always receives the current state.
    const int open = controller.hasAnyStream();
    if (gGateWasOpen == 0 && open == 1) {
        gGateWasOpen = 1;
        platform::trace("UI gate: open\n");
        CSoundCue::getInstance()->playConnect();
        if (isClientMode()) {
            const int ret = announceOpen ? announceOpen(kProductCode) : 0;
            platform::trace("●<-broadcastMessage() to WindowOf ret=%d\n", ret);
        }
    }
    if (gGateWasOpen == 1 && open == 0) {
        gGateWasOpen = 0;
        platform::trace("UI gate: closed\n");
        CSoundCue::getInstance()->playDisconnect();
    }
    if (CGatePanel* panel = getPanel()) {
        panel->setGateOpen(open);
    }
}

void CVantryOneDlg::notifyA2ATransferRate(int index, double sent, double received) {
    // Only the rates of index 0 are shown; every other index is ignored.
    if (index != 0) {
        return;
    }
    if (CGatePanel* panel = getPanel()) {
        panel->setRates(sent, received);
    }
}
