#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/UiLanguage.h"

namespace {

struct LanguageRow {
    const char* setting;  // [SYSTEM] LANGUAGE
    std::map<std::string, std::string> environment;
    const char* language;
};

TEST(UiLanguageTest, SettingThenLocaleChooseTheWindowsLanguage) {
    const LanguageRow rows[] = {
        // The locale alone.
        {"", {}, "ja"},  // nothing set: the C locale
        {"", {{"LANG", "C"}}, "ja"},
        {"", {{"LANG", "C.UTF-8"}}, "ja"},
        {"", {{"LANG", "POSIX"}}, "ja"},
        {"", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
        {"", {{"LANG", "ja_JP.eucJP"}}, "ja"},
        {"", {{"LANG", "en_US.UTF-8"}}, "en"},
        {"", {{"LANG", "en_GB"}}, "en"},
        {"", {{"LANG", "de_DE.UTF-8"}}, "en"},  // no German: English for everyone else
        {"", {{"LANG", "jv_ID.UTF-8"}}, "en"},  // Javanese is not Japanese
        {"", {{"LANG", ""}, {"LC_MESSAGES", ""}}, "ja"},
        // LC_ALL before LC_MESSAGES before LANG; empty values do not count.
        {"",
         {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "ja_JP.UTF-8"}},
         "en"},
        {"", {{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {"", {{"LC_ALL", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {"", {{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
        // LANGUAGE first, its first non-empty entry, unless the locale is C.
        {"", {{"LANGUAGE", "ja"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {"", {{"LANGUAGE", "en:ja"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
        {"", {{"LANGUAGE", "ja:en"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {"", {{"LANGUAGE", ":de_DE:ja"}, {"LANG", "ja_JP.UTF-8"}}, "en"},
        {"", {{"LANGUAGE", "C"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {"", {{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, "en"},
        {"", {{"LANGUAGE", "en"}, {"LANG", "C.UTF-8"}}, "ja"},  // as gettext: C ignores LANGUAGE
        {"", {{"LANGUAGE", "en"}}, "ja"},
        // The settings file overrides the locale.
        {"en", {{"LANG", "ja_JP.UTF-8"}}, "en"},
        {"en", {{"LANG", "C.UTF-8"}}, "en"},
        {"en", {}, "en"},
        {"ja", {{"LANGUAGE", "en"}, {"LANG", "en_US.UTF-8"}}, "ja"},
        {" EN ", {{"LANG", "ja_JP.UTF-8"}}, "en"},
        {"Ja", {{"LANG", "en_US.UTF-8"}}, "ja"},
        // Any other value leaves the choice to the locale.
        {"de", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
        {"fr", {{"LANG", "en_US.UTF-8"}}, "en"},
        {"english", {{"LANG", "C"}}, "ja"},
    };
    for (const LanguageRow& row : rows) {
        const auto lookup = [&row](const char* name) -> const char* {
            auto it = row.environment.find(name);
            return it == row.environment.end() ? nullptr : it->second.c_str();
        };
        std::string shown = std::string("setting \"") + row.setting + "\"";
        for (const auto& [name, value] : row.environment) {
            shown += " " + name + "=" + value;
        }
        EXPECT_EQ(UiLanguage::choose(row.setting, lookup), row.language) << shown;
    }
}

TEST(UiLanguageTest, OnlyJaAndEnNameALanguage) {
    EXPECT_TRUE(UiLanguage::isExplicit("ja"));
    EXPECT_TRUE(UiLanguage::isExplicit(" En"));
    EXPECT_FALSE(UiLanguage::isExplicit(""));
    EXPECT_FALSE(UiLanguage::isExplicit("ja_JP"));
    EXPECT_FALSE(UiLanguage::isExplicit("de"));
}

}  // namespace
