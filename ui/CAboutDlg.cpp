/*
 * Builds the about box from its dialog resource: fixed to the built size, OK accepts, the link
 * opens the home page, and the label shows the formatted version, which is also kept for
 * getVersionLine.
 */
#include "ui/CAboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "resources/ResourceIds.h"
#include "tcp/TlsCertificateStore.h"
#include "tcp/TlsContexts.h"
#include "ui/HomePage.h"
#include "ui/VersionText.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    builder.build(*this, resources::kDialogAbout, [](int) { openHomePage(); });
    setFixedSize(builder.size());
    connect(builder.controlAs<QPushButton>(resources::kIdOk), &QPushButton::clicked, this,
            &CAboutDlg::accept);
    versionText = formatAboutVersion(getVersionText());
    builder.controlAs<QLabel>(resources::kIdVersionText)
        ->setText(QString::fromStdString(versionText));
    // The TLS certificate's fingerprint, for accepting it in an FTP client
    // (also printed by "quillonftp --tls-fingerprint").
    std::string fingerprint;
    std::string pin;
    std::string error;
    // The tool tip is set only when this returns 1. On any other result the dialog has none, and
    // the pin and error text go unused here.
    if (TlsCertificateStore::fingerprints(TlsContexts::settings().certificateFile, fingerprint, pin,
                                          error) == 1) {
        setToolTip(QString::fromStdString("TLS SHA-256: " + fingerprint));
    }
}
