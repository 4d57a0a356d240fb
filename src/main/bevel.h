// The raised frame drawn around each drive panel: a light rectangle with a
// shadow one pixel lower and to the right, so the frame looks etched.
#pragma once

#include <QWidget>

namespace dorvane {

class Bevel : public QWidget {
  Q_OBJECT

 public:
  explicit Bevel(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace dorvane
