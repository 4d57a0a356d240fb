// The port box and the baud-rate box as the user works them: which entry
// counts as chosen, what a port that fails to open does to the box, the port
// in use shown even when the list lacks it, and text being typed left alone.
// The window opens the ports; this keeps the boxes.
#pragma once

#include <QString>
#include <QStringList>

class QComboBox;

namespace dorvane {

class PortBoxes {
 public:
  PortBoxes(QComboBox& ports, QComboBox& rates);

  // The port that the next open is for when the box selects none: the one
  // picked last, or remembered from the last run.
  [[nodiscard]] const QString& portName() const { return portName_; }
  void setPortName(const QString& name) { portName_ = name; }

  // Fills the port box; only the remembered port is selected.
  void List(const QStringList& names);
  // The port to open now: the entry selected in the box, which becomes the
  // port's name, or else the port named last.
  [[nodiscard]] const QString& ChosenPort();
  // The port failed to open: the box selects nothing.
  void OpenFailed();
  // The port is served: the box shows it, listed or not, unless the user is
  // typing in it.
  void Serving();

  // The rate box's entry as the user sees it, or -1.
  [[nodiscard]] int selectedRate() const;
  // An index outside the entries leaves the box without a selection.
  void SelectRate(int index);

 private:
  QComboBox& ports_;
  QComboBox& rates_;
  QString portName_;
};

}  // namespace dorvane
