// A drive's track bar: a horizontal bar from 0 to a maximum, filled from the
// left in whole percent of the maximum, rounded down; no border, no text.
#pragma once

#include <QWidget>

#include "main/colours.h"

namespace dorvane {

class Gauge : public QWidget {
  Q_OBJECT

 public:
  explicit Gauge(QWidget* parent);

  [[nodiscard]] int minValue() const { return 0; }
  [[nodiscard]] int maxValue() const { return maxValue_; }
  // A maximum below the progress brings the progress down to it.
  void setMaxValue(int maxValue);

  [[nodiscard]] int progress() const { return progress_; }
  // Clamped to the range, so a track beyond the maximum shows a full bar.
  void setProgress(int progress);

  // 0 to 100, rounded down.
  [[nodiscard]] int percentDone() const;
  // Pixels of the bar's width that the filled part covers.
  [[nodiscard]] int filledWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int maxValue_ = 100;
  int progress_ = 0;
};

}  // namespace dorvane
