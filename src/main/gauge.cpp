/*
 * Keeps a progress value within 0 and a maximum, and paints it as a lime bar on white.
 */
#include "main/gauge.h"

#include <QPainter>
#include <algorithm>

namespace dorvane {

Gauge::Gauge(QWidget* parent) : QWidget(parent) {}

void Gauge::setMaxValue(int maxValue) {
  maxValue_ = std::max(maxValue, minValue());
  // Clamps the old progress to the new maximum. The repaint below is still needed, since an
  // unchanged progress now fills another share.
  setProgress(progress_);
  update();
}

void Gauge::setProgress(int progress) {
  const int clamped = std::clamp(progress, minValue(), maxValue_);
  if (clamped == progress_) return;
  progress_ = clamped;
  update();
}

int Gauge::percentDone() const {
  const int range = maxValue_ - minValue();
  if (range == 0) return 0;
  // Widened before multiplying so that it cannot overflow. Track 40 of 76 gives 4000 / 76, so 52
  // percent, and a bar 261 pixels wide fills 135.
  return static_cast<int>(static_cast<long long>(progress_ - minValue()) * 100 / range);
}

int Gauge::filledWidth() const { return width() * percentDone() / 100; }

void Gauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(clWhite));
  painter.fillRect(QRect(0, 0, filledWidth(), height()), QColor(clLime));
}

}  // namespace dorvane
