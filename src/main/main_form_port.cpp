// The window's side of the serial port and of the remembered settings: the
// port box, the baud-rate box, and the values loaded at start-up and saved at
// close.
#include <QComboBox>

#include "main/main_form.h"
#include "serial_port/settings.h"

namespace dorvane {

namespace {

// The selected entry as the user sees it: text typed over an entry leaves the
// box without a selection, as in a drop-down list with an edit field.
int SelectedIndex(const QComboBox& box) {
  const int index = box.currentIndex();
  return index >= 0 && box.currentText() == box.itemText(index) ? index : -1;
}

}  // namespace

void TMainForm::GetAvailableComPorts() {
  // Our own port must be free to be probed and listed.
  session.ClosePort();
  ComPorts->clear();
  int remembered = -1;
  for (const QString& name : GetAvailablePortNames()) {
    ComPorts->addItem(name);
    if (name == portName) remembered = ComPorts->count() - 1;
  }
  // The box selects its first item by itself; only the remembered port counts.
  ComPorts->setCurrentIndex(remembered);
}

void TMainForm::ComPortsChange() {
  if (const int selected = SelectedIndex(*ComPorts); selected >= 0)
    portName = ComPorts->itemText(selected);
  // A port missing at start-up is never reported.
  if (!session.OpenPort(portName, BaudRateForIndex(SelectedIndex(*baudRates)), !startingUp).ok()) {
    ComPorts->setCurrentIndex(-1);
    return;
  }
  // A port in use shows in the box even when the list does not have it (a
  // pseudo-terminal, a path by id), so that the user sees what is served.
  // Text the user is typing is left alone.
  if (SelectedIndex(*ComPorts) < 0 && ComPorts->currentText().isEmpty()) {
    int listed = ComPorts->findText(portName, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (listed < 0) {
      ComPorts->addItem(portName);
      listed = ComPorts->count() - 1;
    }
    ComPorts->setCurrentIndex(listed);
  }
}

void TMainForm::LoadStoredSettings() {
  const StoredSettings stored = LoadSettings();
  portName = stored.comName;
  // An index outside the items leaves the box without a selection.
  const int baudIndex = stored.baudIndex.value_or(-1);
  baudRates->setCurrentIndex(baudIndex >= 0 && baudIndex < baudRates->count() ? baudIndex : -1);
  move(stored.formLeft, stored.formTop);
}

Status TMainForm::SaveStoredSettings() const {
  const int baudIndex = SelectedIndex(*baudRates);
  return SaveSettings({.comName = portName,
                       .baudIndex = baudIndex >= 0 ? std::optional(baudIndex) : std::nullopt,
                       .formTop = y(),
                       .formLeft = x()});
}

}  // namespace dorvane
