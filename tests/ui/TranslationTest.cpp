/*
 * Checks the English translation of the window in both directions. Every source in the translation
 * file must be a row of textRows, and every row must appear in the file with a non-empty
 * translation, which must also be what ui::windowText returns. Each translation must keep its
 * placeholders in order, its warning mark, its newline count and whether it has an ampersand. Each
 * row shown in a dialog control is built from its template by DialogBuilder, filled with sample
 * values when it sits inside a format, and its pixel width must fit the control's room. The
 * fixture switches the window to English for each test and restores Japanese afterwards.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QXmlStreamReader>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "QtTestEnvironment.h"
#include "resources/DialogLayouts.h"
#include "resources/ResourceIds.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogUnits.h"
#include "ui/WindowText.h"

using namespace resources;

namespace {

// The messages of the translation file: source text -> translation.
std::map<QString, QString> readTranslations(const char* path) {
    // Each source element is remembered and paired with the next translation element; a source
    // listed twice keeps its last translation.
    std::map<QString, QString> messages;
    QFile file(QString::fromUtf8(path));
    // An unreadable file is a non-fatal failure with an empty map, which the first test then stops
    // on through ASSERT_FALSE.
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path;
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString source;
    while (!xml.atEnd()) {
        // Only start elements matter; readElementText consumes everything up to the matching end
        // element.
        if (xml.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (xml.name() == QStringLiteral("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QStringLiteral("translation")) {
            messages[source] = xml.readElementText();
        }
    }
    // An XML error is reported, but the messages read before it are still returned.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return messages;
}

// Fills one %s of a printf format into a 100-byte buffer; snprintf cuts longer results, so a
// measured text never exceeds 99 bytes.
QString printf1(const QString& format, const char* value) {
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, format.toUtf8().constData(), value);
    return QString::fromUtf8(buffer);
}

QString translated(const char* source) {
    return ui::windowText(source);
}

// The samples the status line texts are measured with: a long contact
// handle, the listener's usual override port, transfer rates of MB/s.
constexpr const char* kSampleHandle = "alice.smith@example.org";
// The listen format uses Qt's %1 and %2, while the disconnect format uses printf's %s, so their
// fill functions use arg and snprintf respectively.
constexpr const char* kCannotListen = "ポート%1で待ち受けできません(%2)!";
constexpr const char* kDisconnected = "%sへのSKYPE STREAM切断操作を行いました";

// Measures a failure reason inside the sentence that shows it, with port 2121 as %1 and the reason
// as %2.
QString listenFailure(const QString& reason) {
    return translated(kCannotListen).arg(QStringLiteral("2121"), reason);
}

// Every text the window translates, and where it is shown: a control of a
// dialog template, or (dialog 0) a message box, a menu item or a caption,
// which size themselves. A text shown inside a format is measured inside
// it (fill), with sample values.
struct TextRow {
    const char* source;
    // 0 means a message box, menu item or caption, which the fit test skips.
    int dialogId;
    int controlId;  // kIdNone: the dialog's group box
    // Takes the translated text and returns the string actually shown; an empty function means the
    // text is shown alone.
    std::function<QString(const QString& text)> fill;
};

// Built once on first use, and shared by all three tests.
const std::vector<TextRow>& textRows() {
    static const std::vector<TextRow> rows = {
        // The panels (both share the layout of dialog 130).
        {"open", kDialogClientPanel, kIdGateButton, {}},
        {"close", kDialogClientPanel, kIdGateButton, {}},
        {"select", kDialogClientPanel, kIdSelectButton, {}},
        {"GATEは閉じています.", kDialogClientPanel, kIdStatusLine, {}},
        {"STREAM接続操作を行いました(自動)", kDialogClientPanel, kIdStatusLine, {}},
        {"自動接続モードです。ユーザの切り替えはできません。",
         kDialogClientPanel,
         kIdStatusLine,
         {}},
        {"接続操作を行いました", kDialogClientPanel, kIdStatusLine, {}},
        {"現在選択中のユーザは接続可能状態ではありません", kDialogClientPanel, kIdStatusLine, {}},
        {kDisconnected, kDialogClientPanel, kIdStatusLine,
         [](const QString& t) { return printf1(t, kSampleHandle); }},
        {"(未選択)", kDialogClientPanel, kIdStatusLine,
         [](const QString& t) {
             // This text stands in for the handle, so it is measured inside the translated
             // disconnect message.
             return printf1(translated(kDisconnected), t.toUtf8().constData());
         }},
        {"現在ユーザ切り替えはできません。", kDialogClientPanel, kIdStatusLine, {}},
        {"通信ドライバと未接続", kDialogClientPanel, kIdStatusLine, {}},
        {"通信ドライバと認証中", kDialogClientPanel, kIdStatusLine, {}},
        {"通信ドライバと切断中", kDialogClientPanel, kIdStatusLine, {}},
        {"Gateは閉じています", kDialogClientPanel, kIdStatusLine, {}},
        {"Gateは開いています", kDialogClientPanel, kIdStatusLine, {}},
        {"%s S:%.1f,R:%.1f [KB/S]", kDialogClientPanel, kIdStatusLine,
         [](const QString& t) {
             // Both rates are 12345.6, which %.1f prints in full, so the line is measured with
             // wide numbers after the open-gate text.
             char buffer[100];
             std::snprintf(buffer, sizeof buffer, t.toUtf8().constData(),
                           translated("Gateは開いています").toUtf8().constData(), 12345.6, 12345.6);
             return QString::fromUtf8(buffer);
         }},
        {"SERVERからの接続はできません", kDialogServerPanel, kIdStatusLine, {}},
        {"相手側でFTPサーバに接続できませんでした!", kDialogClientPanel, kIdStatusLine, {}},
        {kCannotListen, kDialogClientPanel, kIdStatusLine,
         [](const QString&) { return listenFailure(translated("アドレスがありません")); }},
        {"FTPサーバ%1:%2に接続できません(%3)!", kDialogServerPanel, kIdStatusLine,
         [](const QString& t) {
             // Fills the host, port and reason of the server-side failure with arg.
             return t.arg(QStringLiteral("localhost"), QStringLiteral("2121"),
                          translated("アドレスがありません"));
         }},
        {"使用中", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"権限がありません", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"アドレスがありません", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"接続拒否", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"時間切れ", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"到達できません", kDialogClientPanel, kIdStatusLine, listenFailure},
        {"エラー%1", kDialogClientPanel, kIdStatusLine,
         [](const QString& t) { return listenFailure(t.arg(QStringLiteral("105"))); }},
        // The status bar.
        {"propaty", kDialogStatusBar, kIdPropatyButton, {}},
        // The settings dialog.
        {"サウンドを鳴らす", kDialogSettings, kIdCheckSound, {}},
        {"コンタクトリストの登録ユーザからの接続を許す", kDialogSettings, kIdCheckEnableUser, {}},
        {"自動接続", kDialogSettings, kIdNone, {}},
        {"ｷｬﾝｾﾙ", kDialogSettings, kIdCancel, {}},
        {"プロパティ設定", 0, 0, {}},
        {"自動接続先のユーザIDが設定されていません。", 0, 0, {}},
        {"設定ファイル %1 に書き込めませんでした。\n変更はプログラムの終了まで有効です。",
         0,
         0,
         {}},
        // The mode dialog.
        {"動作選択", kDialogMode, kIdNone, {}},
        {"ｷｬﾝｾﾙ", kDialogMode, kIdCancel, {}},
        // The about box.
        {"MossLanternホームページ", kDialogAbout, kIdLink, {}},
        {"VantryOneのﾊﾞｰｼﾞｮﾝ情報", 0, 0, {}},
        // The main window's menu and message boxes, the start-up's boxes.
        {"C/S 動作選択", 0, 0, {}},
        {"VantryForFTP Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&A)...", 0, 0, {}},
        {"接続中は変更できません.", 0, 0, {}},
        {"接続中ですが終了しますか？", 0, 0, {}},
        {"設定ファイル %1 の [%2] %3=%4 は数値ではありません。%5 を使います。", 0, 0, {}},
        {"はい", 0, 0, {}},
        {"いいえ", 0, 0, {}},
        {"     既に起動されています.     ", 0, 0, {}},
        {"２重起動", 0, 0, {}},
        {"Windows ｿｹｯﾄの初期化に失敗しました。", 0, 0, {}},
    };
    return rows;
}

// The placeholders of a text: Qt's %1..%9 and printf's conversions, in order.
QStringList placeholdersOf(const QString& text) {
    // Matches Qt's %1 to %9, or printf's % with flags, width or precision ending in s, d, f or u;
    // "%s S:%.1f,R:%.1f [KB/S]" gives %s, %.1f, %.1f, and the list is compared in order.
    static const QRegularExpression pattern(QStringLiteral("%(?:[1-9]|[-+ #0-9.]*[sdfu])"));
    QStringList found;
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text)) {
        found << m.captured();
    }
    return found;
}

// A warning: "!" after the first character (the status line shows it white
// on red).
bool isWarning(const QString& text) {
    // The search starts at index 1, so a leading "!" does not mark a warning.
    return text.indexOf(QLatin1Char('!'), 1) > 0;
}

class TranslationTest : public ::testing::Test {
protected:
    // A member, so each test runs in English and Japanese comes back when the fixture is
    // destroyed.
    WindowLanguageScope english{"en"};
};

TEST_F(TranslationTest, EveryTranslatedTextIsInTheTableAndTranslated) {
    ASSERT_TRUE(english.isInstalled());
    const std::map<QString, QString> messages = readTranslations(QUILLON_TRANSLATIONS_TS);
    ASSERT_FALSE(messages.empty());
    std::set<QString> inTable;
    for (const TextRow& row : textRows()) {
        inTable.insert(QString::fromUtf8(row.source));
    }
    for (const auto& [source, translation] : messages) {
        // A file message missing from the table would never be measured.
        EXPECT_TRUE(inTable.count(source)) << "not in the table: " << source.toStdString();
    }
    for (const TextRow& row : textRows()) {
        const QString source = QString::fromUtf8(row.source);
        auto it = messages.find(source);
        ASSERT_NE(it, messages.end()) << "not in the translation file: " << row.source;
        EXPECT_FALSE(it->second.isEmpty()) << row.source;
        // What the window shows is the translation compiled into the program.
        EXPECT_EQ(translated(row.source), it->second) << row.source;
        // The shown text must also differ from its source, so a text the window leaves
        // untranslated fails.
        EXPECT_NE(translated(row.source), source) << row.source;
    }
}

TEST_F(TranslationTest, TranslationsKeepTheirPlaceholdersAndWarnings) {
    for (const auto& [source, translation] : readTranslations(QUILLON_TRANSLATIONS_TS)) {
        // Reordered or dropped placeholders, a lost warning, a changed line count or a lost
        // mnemonic ampersand each fail here.
        EXPECT_EQ(placeholdersOf(translation), placeholdersOf(source)) << source.toStdString();
        EXPECT_EQ(isWarning(translation), isWarning(source)) << source.toStdString();
        EXPECT_EQ(translation.count(QLatin1Char('\n')), source.count(QLatin1Char('\n')))
            << source.toStdString();
        EXPECT_EQ(translation.contains(QLatin1Char('&')), source.contains(QLatin1Char('&')))
            << source.toStdString();
    }
}

// The widget a row's text is shown in, built from its template as the
// windows build it.
struct BuiltDialog {
    QWidget owner;
    DialogBuilder builder;
    // Builds the whole template into owner, the way the windows build it.
    explicit BuiltDialog(int dialogId) { builder.build(owner, dialogId); }
    QWidget* control(int controlId) {
        if (controlId == kIdNone) {
            // kIdNone stands for the dialog's group box, found as owner's first QGroupBox child.
            return owner.findChild<QGroupBox*>();
        }
        return builder.control(controlId);
    }
};

// The pixels the text needs in the control and the pixels the control has,
// the template's width for the kinds the builder would widen.
std::pair<int, int> needAndRoom(QWidget& control, const ControlLayout& layout,
                                const DialogUnits& units, const QString& text) {
    // The text's advance is in the control's own font; the template width is converted from dialog
    // units to pixels.
    const QFontMetrics metrics = control.fontMetrics();
    const int advance = metrics.horizontalAdvance(text);
    const int templateWidth = units.toPixelsX(layout.width);
    if (auto* button = qobject_cast<QPushButton*>(&control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        // For a button the room is the style's content rectangle inside the button as built, not
        // the template width.
        option.rect = button->rect();
        const QRect contents =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        return {advance, contents.width()};
    }
    if (auto* check = qobject_cast<QCheckBox*>(&control)) {
        // A probe with the same text and font gives a width that includes the indicator and its
        // spacing.
        QCheckBox probe(text);
        probe.setFont(check->font());
        return {probe.sizeHint().width(), templateWidth};
    }
    if (auto* radio = qobject_cast<QRadioButton*>(&control)) {
        QRadioButton probe(text);
        probe.setFont(radio->font());
        return {probe.sizeHint().width(), templateWidth};
    }
    if (auto* group = qobject_cast<QGroupBox*>(&control)) {
        // The title sits one average character in from each side.
        return {advance + 2 * metrics.averageCharWidth(), group->width()};
    }
    auto* label = qobject_cast<QLabel*>(&control);
    // Links, and controls of any kind not handled above, are measured against the template width.
    if (layout.kind == ControlKind::kLink || label == nullptr) {
        return {advance, templateWidth};
    }
    // A label's room is its contents rectangle less its margin on both sides.
    return {advance, label->contentsRect().width() - 2 * label->margin()};
}

TEST_F(TranslationTest, EveryTranslatedTextFitsItsControl) {
    for (const TextRow& row : textRows()) {
        // Dialog 0 rows size themselves, so there is nothing to measure.
        if (row.dialogId == 0) {
            continue;
        }
        const DialogLayout* layout = findDialog(row.dialogId);
        ASSERT_NE(layout, nullptr) << row.source;
        const ControlLayout* controlLayout = nullptr;
        for (const ControlLayout& c : layout->controls) {
            const bool isGroup = c.kind == ControlKind::kGroupBox;
            // With kIdNone only a group box matches; the loop keeps the last match.
            if (c.id == row.controlId && (row.controlId != kIdNone || isGroup)) {
                controlLayout = &c;
            }
        }
        ASSERT_NE(controlLayout, nullptr) << row.source;
        // A fresh dialog for each row, so no text set earlier can change the widths.
        BuiltDialog dialog(row.dialogId);
        QWidget* control = dialog.control(row.controlId);
        ASSERT_NE(control, nullptr) << row.source;
        const QString text = row.fill ? row.fill(translated(row.source)) : translated(row.source);
        const auto [need, room] =
            needAndRoom(*control, *controlLayout, DialogUnits::forFont(layout->fontPoints), text);
        EXPECT_LE(need, room) << row.source << " -> \"" << text.toStdString() << "\"";
    }
}

}  // namespace
