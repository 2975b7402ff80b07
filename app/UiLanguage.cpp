/*
 * Decides the window language. An explicit ja or en setting wins once blanks are stripped and case
 * is folded. Otherwise the locale of messages and the LANGUAGE list are read through an
 * Environment function, so a caller can pass any lookup instead of getenv.
 */
#include "app/UiLanguage.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace UiLanguage {

namespace {

// Drops every blank anywhere, not just at the ends: " E n " becomes "en".
std::string normalised(const std::string& setting) {
    std::string value;
    for (char c : setting) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return value;
}

// The language part of a locale name: "ja" of "ja_JP.UTF-8@x".
std::string_view languageOf(std::string_view locale) {
    // When find_first_of finds nothing, the whole name stays, so "en" stays "en". An empty locale
    // gives an empty language, which isCLocale treats as C.
    return locale.substr(0, locale.find_first_of("_.@"));
}

bool isCLocale(std::string_view locale) {
    const std::string_view language = languageOf(locale);
    return language.empty() || language == "C" || language == "POSIX";
}

// Japanese and the C locale keep the system's own texts.
std::string languageFor(std::string_view locale) {
    return isCLocale(locale) || languageOf(locale) == "ja" ? kJapanese : kEnglish;
}

std::string_view firstNonEmpty(const Environment& environment,
                               std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = environment(name);
        if (value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return {};
}

// The first non-empty entry of LANGUAGE's list, or empty.
std::string_view firstListEntry(std::string_view list) {
    while (!list.empty()) {
        // Empty entries are skipped: "::fr:en" yields "fr", and a list made only of colons yields
        // empty.
        const size_t colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        if (!entry.empty()) {
            return entry;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

bool isExplicit(const std::string& setting) {
    const std::string value = normalised(setting);
    return value == kJapanese || value == kEnglish;
}

std::string choose(const std::string& setting, const Environment& environment) {
    if (isExplicit(setting)) {
        return normalised(setting);
    }
    const std::string_view messages = firstNonEmpty(environment, {"LC_ALL", "LC_MESSAGES", "LANG"});
    if (isCLocale(messages)) {
        return kJapanese;  // as gettext: the C locale ignores LANGUAGE
    }
    const char* list = environment("LANGUAGE");
    // An unset LANGUAGE reads as an empty list, so the locale of messages decides:
    // LANG=de_DE.UTF-8 gives en and LANG=ja_JP gives ja.
    const std::string_view preferred = firstListEntry(list != nullptr ? list : "");
    return languageFor(preferred.empty() ? messages : preferred);
}

std::string choose(const std::string& setting) {
    return choose(setting, [](const char* name) { return std::getenv(name); });
}

}  // namespace UiLanguage
