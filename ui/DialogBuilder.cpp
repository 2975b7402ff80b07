/*
 * Turns a dialog template from resources into live Qt widgets on an owner widget. build looks the
 * template up by id, converts its dialog units to pixels for the template's font and prepares the
 * owner. Then, for each control in template order, it makes a widget, places it and records it by
 * id so that control() can hand it out later. A registered factory takes precedence; otherwise the
 * widget comes from the control's kind. pixelSize starts at the template's size and keeps any
 * growth made while check box and radio labels are placed.
 */
#include "ui/DialogBuilder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "resources/ResourceIds.h"
#include "ui/DialogUnits.h"
#include "ui/ProgramIcon.h"
#include "ui/WindowText.h"

namespace {
constexpr int kIconPixels = 32;      // the program icon as a dialog shows it
constexpr int kGrowMarginUnits = 4;  // right margin of a dialog grown for a label

using resources::ControlKind;
using resources::ControlLayout;

// The owner takes the template's font, size and caption.
void prepareOwner(QWidget& owner, const resources::DialogLayout& layout, QSize pixelSize) {
    owner.setFont(DialogUnits::font(layout.fontPoints));
    owner.resize(pixelSize);
    // An empty caption leaves the owner's title as it was.
    if (layout.caption[0] != '\0') {
        owner.setWindowTitle(ui::windowText(layout.caption));
    }
}

QWidget* makePushButton(QWidget& owner, const ControlLayout& c) {
    auto* button = new QPushButton(ui::windowText(c.text), &owner);
    // With auto-default off, moving focus between buttons never changes which button Enter
    // presses; only the template's default push button is the default.
    button->setAutoDefault(false);
    button->setDefault(c.kind == ControlKind::kDefaultPushButton);
    return button;
}

QWidget* makeStaticText(QWidget& owner, const ControlLayout& c) {
    auto* label = new QLabel(ui::windowText(c.text), &owner);
    // A sunken label is vertically centred just as kVCentre is; any other label keeps its text at
    // the top.
    Qt::Alignment align = (c.style & resources::kCentre) ? Qt::AlignHCenter : Qt::AlignLeft;
    align |=
        (c.style & (resources::kVCentre | resources::kSunken)) ? Qt::AlignVCenter : Qt::AlignTop;
    label->setAlignment(align);
    if (c.style & resources::kSunken) {
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setLineWidth(1);
    }
    return label;
}

QWidget* makeComboBox(QWidget& owner) {
    auto* combo = new QComboBox(&owner);
    // Text that is not in the list can be typed, but Enter never adds it as an entry.
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    return combo;
}

QWidget* makeLink(QWidget& owner, const ControlLayout& c,
                  const DialogBuilder::LinkHandler& onLinkClicked) {
    auto* label = new QLabel(&owner);
    // The text is HTML-escaped before it goes inside the anchor, so markup characters in a
    // translation show literally; only the activation matters, not the href.
    label->setText(
        QStringLiteral("<a href=\"#\">%1</a>").arg(ui::windowText(c.text).toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    const int id = c.id;
    // The lambda captures a copy of the handler together with the control's id, so a click reports
    // the template id; with an empty handler a click does nothing.
    QObject::connect(label, &QLabel::linkActivated, label, [onLinkClicked, id] {
        if (onLinkClicked) {
            onLinkClicked(id);
        }
    });
    return label;
}

QWidget* makeIcon(QWidget& owner) {
    auto* label = new QLabel(&owner);
    label->setPixmap(programIcon().pixmap(kIconPixels, kIconPixels));
    return label;
}

// The widget the control's kind gives; nullptr for kCustom, which only a
// factory makes.
QWidget* makeWidgetOfKind(QWidget& owner, const ControlLayout& c,
                          const DialogBuilder::LinkHandler& onLinkClicked) {
    const QString text = ui::windowText(c.text);
    switch (c.kind) {
        case ControlKind::kCustom:
            break;
        case ControlKind::kPushButton:
        case ControlKind::kDefaultPushButton:
            return makePushButton(owner, c);
        case ControlKind::kStatic:
            return makeStaticText(owner, c);
        case ControlKind::kCheckBox:
            return new QCheckBox(text, &owner);
        case ControlKind::kRadioButton:
            // The templates hold one radio group each; buttons sharing the
            // owner as parent are exclusive among themselves.
            return new QRadioButton(text, &owner);
        case ControlKind::kGroupBox:
            return new QGroupBox(text, &owner);
        case ControlKind::kComboBox:
            return makeComboBox(owner);
        case ControlKind::kLink:
            return makeLink(owner, c, onLinkClicked);
        case ControlKind::kIcon:
            return makeIcon(owner);
    }
    // Reached for kCustom and for any value outside the listed kinds.
    return nullptr;
}

}  // namespace

// Returns false, with the owner untouched, when no template has dialogId.
bool DialogBuilder::build(QWidget& owner, int dialogId, LinkHandler onLinkClicked) {
    const resources::DialogLayout* layout = resources::findDialog(dialogId);
    if (layout == nullptr) {
        return false;
    }
    const DialogUnits& units = DialogUnits::forFont(layout->fontPoints);
    pixelSize = QSize(units.toPixelsX(layout->width), units.toPixelsY(layout->height));
    prepareOwner(owner, *layout, pixelSize);
    for (const ControlLayout& c : layout->controls) {
        QWidget* widget = makeControl(owner, c, onLinkClicked);
        placeControl(owner, c, *widget, units);
        if (c.id != resources::kIdNone) {
            // A repeated id keeps the widget built last; kIdNone controls are placed but cannot be
            // looked up.
            controls[c.id] = widget;
        }
    }
    return true;
}

QWidget* DialogBuilder::makeControl(QWidget& owner, const ControlLayout& c,
                                    const LinkHandler& onLinkClicked) {
    // A factory registered for the control's id overrides its kind; when the factory returns
    // nullptr, the widget for the kind is built instead.
    if (auto factory = factories.find(c.id); factory != factories.end()) {
        if (QWidget* widget = factory->second(&owner)) {
            return widget;
        }
    }
    return makeWidgetOfKind(owner, c, onLinkClicked);
}

void DialogBuilder::placeControl(QWidget& owner, const ControlLayout& c, QWidget& widget,
                                 const DialogUnits& units) {
    QRect rect = units.toPixels(c.x, c.y, c.width, c.height);
    if (c.kind == ControlKind::kComboBox) {
        // The template's height includes the drop-down list; the closed box
        // is one line high.
        rect.setHeight(widget.sizeHint().height());
    }
    if (c.kind == ControlKind::kLink || c.kind == ControlKind::kCheckBox ||
        c.kind == ControlKind::kRadioButton) {
        // The stand-in font runs wider than the template's; a label keeps
        // its whole text, and the dialog grows to hold it.
        rect.setWidth(std::max(rect.width(), widget.sizeHint().width()));
        // Example: a check box at x 10 whose label needs 200 pixels, with 4 units coming to 6
        // pixels, reaches 216, so a dialog 180 wide grows to 216.
        const int right = rect.x() + rect.width() + units.toPixelsX(kGrowMarginUnits);
        // Links widen to fit their text but never grow the dialog.
        if (c.kind != ControlKind::kLink && right > pixelSize.width()) {
            pixelSize.setWidth(right);
            owner.resize(pixelSize);
        }
    }
    if (c.kind == ControlKind::kIcon) {
        rect.setSize(QSize(kIconPixels, kIconPixels));
    }
    widget.setGeometry(rect);
    if (c.kind == ControlKind::kGroupBox) {
        // Behind the controls it frames, wherever the template lists it.
        widget.lower();
    }
}

// nullptr for an id that build did not record.
QWidget* DialogBuilder::control(int controlId) const {
    auto it = controls.find(controlId);
    return it == controls.end() ? nullptr : it->second;
}
