// How the layout's controls are made: its fonts, and controls placed at their
// geometry under their layout names.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

namespace dorvane {

// "MS Sans Serif" and "Arial" at the layout's pixel sizes; where a family is
// missing, Arial's metrics, then the platform's sans-serif.
[[nodiscard]] QFont UiFont(const QString& family, int pixelSize, bool bold = false);
[[nodiscard]] QFont SansSerif11();
[[nodiscard]] QFont SansSerif13(bool bold = false);

template <class Widget>
Widget* Place(QWidget* parent, const QString& name, QRect geometry) {
  auto* widget = new Widget(parent);
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  return widget;
}

// A white caption. It sizes itself to its caption: the size given is that of
// the caption in the original font, which holds unless the font in use needs
// more room.
QLabel* PlaceLabel(QWidget* parent, const char* name, QPoint at, QSize size, const QString& caption,
                   const QFont& font);
// An edit field with a list: typing chooses, it adds no entries.
QComboBox* PlaceCombo(QWidget* parent, const char* name, QRect geometry);
// A field that shows and takes no typing.
QLineEdit* PlaceField(QWidget* parent, const QString& name, QRect geometry);

}  // namespace dorvane
