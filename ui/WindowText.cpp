/*
 * Keeps at most one program-wide translator and the language it serves. setWindowLanguage first
 * removes the previous translator and resets to the source language. It loads and installs a new
 * one only for another language, and only while an application object exists. On any failure the
 * source texts stay and the call returns false.
 */
#include "ui/WindowText.h"

#include <QCoreApplication>
#include <QTranslator>
#include <memory>

namespace {
constexpr const char* kSourceLanguage = "ja";
// lrelease's output, embedded by resources/ (quillonftp_<language>.qm).
constexpr const char* kTranslationDirectory = ":/translations";
constexpr const char* kTranslationPrefix = "quillonftp_";

std::unique_ptr<QTranslator> gTranslator;  // installed while a language other than the source's is
std::string gLanguage = kSourceLanguage;

void removeTranslator() {
    if (gTranslator) {
        QCoreApplication::removeTranslator(gTranslator.get());
        gTranslator.reset();
    }
}
}  // namespace

namespace ui {

QString windowText(const char* source) {
    return QCoreApplication::translate(kTextContext, source);
}

std::string windowTextUtf8(const char* source) {
    return windowText(source).toStdString();
}

bool setWindowLanguage(const std::string& language) {
    removeTranslator();
    gLanguage = kSourceLanguage;
    // Without an application object nothing can be installed, so only the source language reports
    // success.
    if (language == kSourceLanguage || QCoreApplication::instance() == nullptr) {
        return language == kSourceLanguage;
    }
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QString::fromUtf8(kTranslationPrefix) + QString::fromStdString(language),
                          QString::fromUtf8(kTranslationDirectory)) ||
        !QCoreApplication::installTranslator(translator.get())) {
        return false;
    }
    // Kept only after installing succeeds; on failure the unique_ptr deletes the unused
    // translator.
    gTranslator = std::move(translator);
    gLanguage = language;
    return true;
}

const std::string& windowLanguage() {
    return gLanguage;
}

}  // namespace ui
