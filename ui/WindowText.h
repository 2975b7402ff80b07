#pragma once

#include <QString>
#include <string>

// The window's texts go through Qt's translation system. The system's own
// Japanese texts are the source texts, all in one context, so that a text
// used in two windows is translated once; with no translation installed
// (a Japanese or C locale) every text is shown exactly as written.
//
// The source texts are marked where they are defined with
// QT_TRANSLATE_NOOP("QuillonWindow", "...") (lupdate reads the literal
// context, so it is spelt out there) and translated where they are shown.
namespace ui {

inline constexpr const char* kTextContext = "QuillonWindow";

// The text as the window shows it in the installed language.
QString windowText(const char* source);
// The same as UTF-8, for the texts the panels compose in byte buffers.
std::string windowTextUtf8(const char* source);

// Installs the translation of `language` ("en") for the whole program, or
// removes it ("ja", or any language without a translation: the source
// texts). Windows built afterwards speak it. Returns true when the
// language's texts are now in use. GUI thread only; needs the application
// object for a translation to install.
bool setWindowLanguage(const std::string& language);
// The language setWindowLanguage last put in use ("ja" at start).
const std::string& windowLanguage();

}  // namespace ui
