#include "ui/FaultText.h"

#include <QString>
#include <cerrno>
#include <string>

#include "ui/WindowText.h"

namespace {
constexpr const char* kPeerServerUnreachable =
    QT_TRANSLATE_NOOP("QuillonWindow", "相手側でFTPサーバに接続できませんでした!");
// %1 the port, %2 the reason.
constexpr const char* kCannotListen =
    QT_TRANSLATE_NOOP("QuillonWindow", "ポート%1で待ち受けできません(%2)!");
// %1 the host, %2 the port, %3 the reason.
constexpr const char* kCannotReachServer =
    QT_TRANSLATE_NOOP("QuillonWindow", "FTPサーバ%1:%2に接続できません(%3)!");

// A short reason for the errors a user meets; others by number.
QString reasonOf(int error) {
    switch (error) {
        case EADDRINUSE:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "使用中"));
        case EACCES:
        case EPERM:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "権限がありません"));
        case EADDRNOTAVAIL:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "アドレスがありません"));
        case ECONNREFUSED:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "接続拒否"));
        case ETIMEDOUT:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "時間切れ"));
        case EHOSTUNREACH:
        case ENETUNREACH:
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "到達できません"));
        default:
            // %1 the error number.
            return ui::windowText(QT_TRANSLATE_NOOP("QuillonWindow", "エラー%1"))
                .arg(QString::number(error));
    }
}
}  // namespace

namespace ui {

// The status line cuts long texts on a character boundary, so these are
// composed whole, in the window's language.
std::string listenFailureText(int port, int error) {
    return windowText(kCannotListen).arg(QString::number(port), reasonOf(error)).toStdString();
}

std::string serverConnectFailureText(const std::string& host, int port, int error) {
    return windowText(kCannotReachServer)
        .arg(QString::fromStdString(host), QString::number(port), reasonOf(error))
        .toStdString();
}

std::string peerConnectFailureText() {
    return windowTextUtf8(kPeerServerUnreachable);
}

}  // namespace ui
