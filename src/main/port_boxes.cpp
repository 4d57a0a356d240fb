#include "main/port_boxes.h"

#include <QComboBox>

namespace dorvane {

namespace {

// The selected entry as the user sees it: text typed over an entry leaves the
// box without a selection, as in a drop-down list with an edit field.
int SelectedIndex(const QComboBox& box) {
  const int index = box.currentIndex();
  return index >= 0 && box.currentText() == box.itemText(index) ? index : -1;
}

}  // namespace

PortBoxes::PortBoxes(QComboBox& ports, QComboBox& rates) : ports_(ports), rates_(rates) {}

void PortBoxes::List(const QStringList& names) {
  ports_.clear();
  int remembered = -1;
  for (const QString& name : names) {
    ports_.addItem(name);
    if (name == portName_) remembered = ports_.count() - 1;
  }
  // The box selects its first item by itself; only the remembered port counts.
  ports_.setCurrentIndex(remembered);
}

const QString& PortBoxes::ChosenPort() {
  if (const int selected = SelectedIndex(ports_); selected >= 0) portName_ = ports_.itemText(selected);
  return portName_;
}

void PortBoxes::OpenFailed() { ports_.setCurrentIndex(-1); }

void PortBoxes::Serving() {
  // A pseudo-terminal or a path by id is never listed, yet the user must
  // see what is served. Text the user is typing is left alone.
  if (SelectedIndex(ports_) >= 0 || !ports_.currentText().isEmpty()) return;
  int listed = ports_.findText(portName_, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (listed < 0) {
    ports_.addItem(portName_);
    listed = ports_.count() - 1;
  }
  ports_.setCurrentIndex(listed);
}

int PortBoxes::selectedRate() const { return SelectedIndex(rates_); }

void PortBoxes::SelectRate(int index) {
  rates_.setCurrentIndex(index >= 0 && index < rates_.count() ? index : -1);
}

}  // namespace dorvane
