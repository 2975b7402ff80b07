// quillon_window_shots DIR [LANGUAGE]: draws every window of the gateway in
// LANGUAGE ("en" unless given) offscreen and saves each as a PNG in DIR:
// both panels (the gate closed, then open with rates and with a failure),
// the settings dialog, the mode dialog, the about box and a question box.
// For looking at a translation against the fixed layout; not a test.
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <cerrno>
#include <cstdio>
#include <string>

#include "FakeController.h"
#include "support/CPropaty.h"
#include "ui/CAboutDlg.h"
#include "ui/CAppModeDlg.h"
#include "ui/CClientDlg.h"
#include "ui/CGatePanel.h"
#include "ui/CMsg.h"
#include "ui/CPropatyDlg.h"
#include "ui/CServerDlg.h"
#include "ui/WindowText.h"

namespace {

QString gDirectory;

void save(QWidget& window, const char* name) {
    window.show();
    QApplication::processEvents();
    const QString path = gDirectory + QLatin1Char('/') + QLatin1String(name) + ".png";
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.toUtf8().constData());
        return;
    }
    std::printf("%s %dx%d\n", path.toUtf8().constData(), window.width(), window.height());
}

// The panel's status line after its message has run out.
void settle(CGatePanel& panel) {
    for (int tick = 0; tick <= CMsg::kMessageTicks; ++tick) {
        panel.onTimer(CGatePanel::kLampTimer);
        panel.onTimer(CGatePanel::kStatusTimer);
    }
}

void panels(CPropaty& settings) {
    FakeController controller;
    controller.contacts = {"alice.smith@example.org", "bob"};
    settings.setAppMode(1);
    CClientDlg client(&settings, &controller);
    client.initDialog();
    client.showSelectedUser();
    settle(client);
    save(client, "client-closed");
    controller.anyStream = 1;
    controller.accepting = 1;
    controller.peerConnected = 1;
    client.setGateOpen(1);
    client.setRates(12345.6 * 1000, 345.6 * 1000);
    settle(client);
    save(client, "client-open");
    controller.listenError = EADDRINUSE;
    controller.listenPort = 2121;
    settle(client);
    save(client, "client-listen-failed");
    controller.listenError = 0;
    client.onSelectButton();
    client.onTimer(CGatePanel::kStatusTimer);
    save(client, "client-cannot-switch");

    FakeController serverSide;
    serverSide.contacts = {"alice"};
    settings.setAppMode(0);
    CServerDlg server(&settings, &serverSide);
    server.initDialog();
    server.showSelectedUser();
    serverSide.attachStatus = 0;
    server.changeAttachStatus(0);
    settle(server);
    save(server, "server-not-attached");
    serverSide.attachStatus = 1;
    server.changeAttachStatus(1);
    server.onBconnect();
    server.onTimer(CGatePanel::kStatusTimer);
    save(server, "server-cannot-open");
    serverSide.anyStream = 1;
    server.setGateOpen(1);
    serverSide.serverFailures = 1;
    serverSide.serverError = ECONNREFUSED;
    settle(server);
    save(server, "server-unreachable");
}

void dialogs(CPropaty& settings) {
    FakeController controller;
    controller.contacts = {"alice", "bob"};
    settings.setAppMode(1);
    CPropatyDlg propaty(&settings, &controller);
    save(propaty, "settings-client");
    settings.setAppMode(0);
    CPropatyDlg serverPropaty(&settings, &controller);
    save(serverPropaty, "settings-server");
    CAppModeDlg mode(1);
    save(mode, "mode");
    CAboutDlg about;
    save(about, "about");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillon_window_shots DIR [LANGUAGE]\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const std::string language = argc > 2 ? argv[2] : "en";
    if (!ui::setWindowLanguage(language) && language != "ja") {
        std::fprintf(stderr, "no translation for %s\n", language.c_str());
        return 1;
    }
    gDirectory = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gDirectory);
    CPropaty settings;
    settings.setIniPath(gDirectory.toStdString() + "/QuillonForFTP.ini");
    panels(settings);
    dialogs(settings);
    QMessageBox question(QMessageBox::NoIcon, QStringLiteral("QuillonForFTP Ⅱ"),
                         ui::windowText("接続中ですが終了しますか？"),
                         QMessageBox::Yes | QMessageBox::No);
    question.button(QMessageBox::Yes)->setText(ui::windowText("はい"));
    question.button(QMessageBox::No)->setText(ui::windowText("いいえ"));
    save(question, "question");
    return 0;
}
