#include "main/bevel.h"

#include <QPainter>

#include "main/colours.h"

namespace dorvane {

Bevel::Bevel(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Bevel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A cosmetic 1-pixel pen draws a QRect's outline one pixel past its size,
  // so each rectangle spans width - 1 by height - 1 pixels.
  const QSize span = size() - QSize(2, 2);
  painter.setPen(QColor(clGray));
  painter.drawRect(QRect(QPoint(1, 1), span));
  painter.setPen(QColor(clWhite));
  painter.drawRect(QRect(QPoint(0, 0), span));
}

}  // namespace dorvane
