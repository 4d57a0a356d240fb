#include "main/lamp.h"

#include <QPainter>

namespace dorvane {

namespace {
constexpr int kDiameter = 17;
}

Lamp::Lamp(QWidget* parent) : QWidget(parent) {}

void Lamp::setColor(QRgb color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void Lamp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(clBlack), 1));
  painter.setBrush(QColor(color_));
  // Half-pixel inset: the 1-pixel outline then falls on whole pixels and the
  // circle covers exactly kDiameter of them.
  const qreal left = (width() - kDiameter) / 2.0;
  const qreal top = (height() - kDiameter) / 2.0;
  painter.drawEllipse(QRectF(left + 0.5, top + 0.5, kDiameter - 1, kDiameter - 1));
}

}  // namespace dorvane
