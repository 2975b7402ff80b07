/*
 * Maps string numbers to UTF-8 source texts by searching a fixed table in order. QT_TRANSLATE_NOOP
 * only marks each text for the translation tools, so the text comes back untranslated.
 */
#include "resources/StringTable.h"

#include <QtGlobal>

#include "resources/ResourceIds.h"

namespace resources {

namespace {
struct StringEntry {
    int id;
    const char* text;
};

constexpr StringEntry kStrings[] = {
    {kStringAboutItem, QT_TRANSLATE_NOOP("QuillonWindow", "VantryForFTP Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&A)...")},
    {kStringSocketInitFailed,
     QT_TRANSLATE_NOOP("QuillonWindow", "Windows ｿｹｯﾄの初期化に失敗しました。")},
    {kStringModeItem, QT_TRANSLATE_NOOP("QuillonWindow", "C/S 動作選択")},
};
}  // namespace

const char* loadString(int stringId) {
    for (const StringEntry& entry : kStrings) {
        if (entry.id == stringId) {
            return entry.text;
        }
    }
    // An unknown number gives an empty literal, never nullptr.
    return "";
}

}  // namespace resources
