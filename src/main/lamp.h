// A drive lamp: a filled circle 17 pixels across with a 1-pixel black outline,
// centred in its box.
#pragma once

#include <QWidget>

#include "main/colours.h"

namespace dorvane {

class Lamp : public QWidget {
  Q_OBJECT

 public:
  explicit Lamp(QWidget* parent);

  [[nodiscard]] QRgb color() const { return color_; }
  void setColor(QRgb color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRgb color_ = clGray;
};

}  // namespace dorvane
