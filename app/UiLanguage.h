#pragma once

#include <functional>
#include <string>

// The language of the window: "ja", the system's own texts, or "en", the
// translation for everyone else. Plain C++: the start-up decides it before
// any window exists, from the settings file and the environment.
namespace UiLanguage {

inline constexpr const char* kJapanese = "ja";
inline constexpr const char* kEnglish = "en";
// The settings key that overrides the locale: ja, en, or empty.
inline constexpr const char* kSettingsSection = "SYSTEM";
inline constexpr const char* kSettingsKey = "LANGUAGE";

// Reads one environment variable; nullptr when it is not set.
using Environment = std::function<const char*(const char* name)>;

// The language of the window. `setting` is the [SYSTEM] LANGUAGE value
// ("ja", "en", without regard to case or surrounding blanks); any other
// value, empty included, leaves the choice to the locale, read the way
// gettext reads it:
// - the locale of messages is the first non-empty of LC_ALL, LC_MESSAGES
//   and LANG; none, "C" or "POSIX" (with or without a codeset) means the
//   system's own texts, whatever LANGUAGE says;
// - otherwise the first non-empty entry of LANGUAGE (a colon-separated
//   list), else that locale, names the language: Japanese ("ja", "ja_JP",
//   ...) or C keeps the system's texts, any other language gets English.
std::string choose(const std::string& setting, const Environment& environment);

// The same with the process's own environment.
std::string choose(const std::string& setting);

// True when `setting` names a language (ja or en) rather than the locale.
bool isExplicit(const std::string& setting);

}  // namespace UiLanguage
