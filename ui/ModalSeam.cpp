/*
 * Sends every modal dialog the UI runs through one point. When an answerer is registered, it
 * returns the result in place of the dialog's own event loop. messageBox builds its box, relabels
 * Yes and No in the window's language and runs it the same way.
 */
#include "ui/ModalSeam.h"
#include "ui/WindowText.h"

#include <QAbstractButton>
#include <QDialog>

#include "platform/Trace.h"

namespace ui {

namespace {
ModalAnswerer gAnswerer;
constexpr const char* kYes = QT_TRANSLATE_NOOP("QuillonWindow", "はい");
constexpr const char* kNo = QT_TRANSLATE_NOOP("QuillonWindow", "いいえ");
}  // namespace

void setModalAnswerer(ModalAnswerer answerer) {
    // Setting an empty function brings back the real exec().
    gAnswerer = std::move(answerer);
}

int runModal(QDialog& dialog) {
    if (gAnswerer) {
        return gAnswerer(dialog);
    }
    return dialog.exec();
}

int messageBox(QWidget* parent, const QString& text, const QString& caption,
               QMessageBox::StandardButtons buttons) {
    platform::trace("UI message: %s\n", text.toUtf8().constData());
    QMessageBox box(QMessageBox::NoIcon, caption, text, buttons, parent);
    // The buttons speak the language of the question.
    if (QAbstractButton* yes = box.button(QMessageBox::Yes)) {
        yes->setText(ui::windowText(kYes));
    }
    if (QAbstractButton* no = box.button(QMessageBox::No)) {
        no->setText(ui::windowText(kNo));
    }
    return runModal(box);
}

}  // namespace ui
