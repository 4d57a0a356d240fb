#include "main/controls.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>

#include "main/colours.h"

namespace dorvane {

// "MS Sans Serif" is a Windows font. Where it is missing, Arial's metrics
// (Liberation Sans on Linux) come closest, then whatever sans-serif the
// platform has; asking fontconfig for the missing name itself would give the
// platform default at once, which is wider.
QFont UiFont(const QString& family, int pixelSize, bool bold) {
  const QString arial = QStringLiteral("Arial");
  QFont font(QFontDatabase::hasFamily(family) ? family : arial);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

QFont SansSerif11() { return UiFont(QStringLiteral("MS Sans Serif"), 11); }
QFont SansSerif13(bool bold) { return UiFont(QStringLiteral("MS Sans Serif"), 13, bold); }

QLabel* PlaceLabel(QWidget* parent, const char* name, QPoint at, QSize size, const QString& caption,
                   const QFont& font) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QLatin1String(name));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(clWhite));
  label->setPalette(palette);
  label->setGeometry(QRect(at, size.expandedTo(label->sizeHint())));
  return label;
}

QComboBox* PlaceCombo(QWidget* parent, const char* name, QRect geometry) {
  auto* combo = Place<QComboBox>(parent, QLatin1String(name), geometry);
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(8);
  return combo;
}

QLineEdit* PlaceField(QWidget* parent, const QString& name, QRect geometry) {
  auto* field = Place<QLineEdit>(parent, name, geometry);
  field->setReadOnly(true);
  field->setFocusPolicy(Qt::ClickFocus);
  return field;
}

}  // namespace dorvane
