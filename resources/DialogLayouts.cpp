/*
 * Holds the dialogs as constant tables: for each one an id, a caption, a size in dialog units, a
 * font face and point size, and its controls with id, kind, text, position, size and style flags.
 * findDialog and findControl search these tables in order and return pointers into static storage,
 * or null when no entry has the id.
 */
#include "resources/DialogLayouts.h"

#include <QtGlobal>

#include "resources/ResourceIds.h"

namespace resources {

namespace {

// Every dialog uses this one font face; the status bar alone uses the smaller point size.
constexpr const char* kUiFont = "ＭＳ Ｐゴシック";
constexpr int kUiFontPoints = 9;
constexpr int kStatusBarFontPoints = 8;

using K = ControlKind;

// The texts marked QT_TRANSLATE_NOOP are shown translated (ui::windowText);
// the others (names, lamp letters, "OK") read the same in every language.

// The two panels share one layout: the server panel's template equals the
// client panel's.
constexpr ControlLayout kPanelControls[] = {
    {kIdGateButton, K::kPushButton, QT_TRANSLATE_NOOP("QuillonWindow", "open"), 2, 13, 35, 13, 0},
    {kIdLampLocal, K::kStatic, "C", 46, 16, 10, 9, kSunken | kCentre},
    {kIdLampPeer, K::kStatic, "P", 57, 16, 10, 9, kSunken | kCentre},
    {kIdSelectButton, K::kPushButton, QT_TRANSLATE_NOOP("QuillonWindow", "select"), 72, 14, 22, 13,
     0},
    {kIdUserName, K::kStatic, "", 97, 16, 87, 9, kSunken},
    {kIdStatusLine, K::kStatic, QT_TRANSLATE_NOOP("QuillonWindow", "GATEは閉じています."), 2, 29,
     182, 9, kSunken},
};

// The last control ends at 195 + 15 = 210 units, inside the status bar's width of 216.
constexpr ControlLayout kStatusBarControls[] = {
    {kIdPropatyButton, K::kPushButton, QT_TRANSLATE_NOOP("QuillonWindow", "propaty"), 2, 1, 46, 11,
     0},
    {kIdModeText, K::kStatic, "", 50, 2, 57, 10, kVCentre},
    {kIdLink, K::kLink, "Powered By MossLantern", 106, 2, 84, 10, 0},
    {kIdLed, K::kStatic, "", 195, 3, 15, 8, kCentre},
};

// The widest controls run from 7 to 7 + 149 = 156, leaving 7 units to the settings dialog's width
// of 163.
constexpr ControlLayout kSettingsControls[] = {
    {kIdCheckSound, K::kCheckBox, QT_TRANSLATE_NOOP("QuillonWindow", "サウンドを鳴らす"), 7, 7, 65,
     10, 0},
    {kIdCheckEnableUser, K::kCheckBox,
     QT_TRANSLATE_NOOP("QuillonWindow", "コンタクトリストの登録ユーザからの接続を許す"), 7, 22, 149,
     10, 0},
    {kIdNone, K::kGroupBox, QT_TRANSLATE_NOOP("QuillonWindow", "自動接続"), 7, 37, 149, 29, 0},
    {kIdCheckAutoConnect, K::kCheckBox, "Enable", 18, 49, 35, 10, 0},
    {kIdUserCombo, K::kComboBox, "", 71, 48, 77, 78, kSorted | kVScroll},
    {kIdOk, K::kDefaultPushButton, "OK", 7, 74, 50, 14, 0},
    {kIdCancel, K::kPushButton, QT_TRANSLATE_NOOP("QuillonWindow", "ｷｬﾝｾﾙ"), 106, 74, 50, 14, 0},
};

constexpr ControlLayout kModeControls[] = {
    {kIdNone, K::kGroupBox, QT_TRANSLATE_NOOP("QuillonWindow", "動作選択"), 4, 2, 116, 30, 0},
    {kIdRadioServer, K::kRadioButton, "Server", 18, 12, 35, 10, kGroupStart},
    {kIdRadioClient, K::kRadioButton, "Client", 72, 12, 33, 10, 0},
    {kIdOk, K::kDefaultPushButton, "OK", 4, 38, 31, 14, 0},
    {kIdCancel, K::kPushButton, QT_TRANSLATE_NOOP("QuillonWindow", "ｷｬﾝｾﾙ"), 89, 38, 31, 14, 0},
};

// The OK button ends at 178 + 50 = 228, 7 units inside the about dialog's width of 235.
constexpr ControlLayout kAboutControls[] = {
    {kIdNone, K::kIcon, "", 11, 17, 21, 20, 0},
    {kIdVersionText, K::kStatic, "VantryOne Version 1.0", 40, 10, 119, 8, 0},
    {kIdOk, K::kDefaultPushButton, "OK", 178, 7, 50, 14, 0},
    {kIdLink, K::kLink, QT_TRANSLATE_NOOP("QuillonWindow", "MossLanternホームページ"), 36, 54, 156,
     12, 0},
};

// Dialog 133 names no size of its own; this one holds its controls with
// 4 units on every side, and the buttons sit right under the group box
// (the template's buttons, far below it, left an empty band).
constexpr int kModeDialogWidth = 124;
// Worked from the controls: the group box ends at 4 + 116 = 120 across and the buttons at 38 + 14
// = 52 down, each plus 4.
constexpr int kModeDialogHeight = 56;

// The main dialog has no controls; the server and client panels point at the same kPanelControls
// array.
constexpr DialogLayout kDialogs[] = {
    {kDialogAbout, QT_TRANSLATE_NOOP("QuillonWindow", "VantryOneのﾊﾞｰｼﾞｮﾝ情報"), 235, 74, kUiFont,
     kUiFontPoints, kAboutControls},
    {kDialogMain, "QuillonForFTP Ⅱ", 187, 50, kUiFont, kUiFontPoints, {}},
    {kDialogServerPanel, "", 187, 41, kUiFont, kUiFontPoints, kPanelControls},
    {kDialogClientPanel, "", 187, 41, kUiFont, kUiFontPoints, kPanelControls},
    {kDialogStatusBar, "", 216, 13, kUiFont, kStatusBarFontPoints, kStatusBarControls},
    {kDialogSettings, QT_TRANSLATE_NOOP("QuillonWindow", "プロパティ設定"), 163, 95, kUiFont,
     kUiFontPoints, kSettingsControls},
    {kDialogMode, QT_TRANSLATE_NOOP("QuillonWindow", "動作選択"), kModeDialogWidth,
     kModeDialogHeight, kUiFont, kUiFontPoints, kModeControls},
};

}  // namespace

// Linear search; an id not in kDialogs gives nullptr, which callers must check.
const DialogLayout* findDialog(int dialogId) {
    for (const DialogLayout& dialog : kDialogs) {
        if (dialog.id == dialogId) {
            return &dialog;
        }
    }
    return nullptr;
}

// Returns the first control in table order with the id, or nullptr; the unnamed controls such as
// group boxes and the icon all carry kIdNone.
const ControlLayout* findControl(const DialogLayout& dialog, int controlId) {
    for (const ControlLayout& control : dialog.controls) {
        if (control.id == controlId) {
            return &control;
        }
    }
    return nullptr;
}

}  // namespace resources
