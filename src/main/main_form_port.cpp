// The window's side of the serial port: the port box and the baud-rate box.
#include "main/main_form.h"

namespace dorvane {

void TMainForm::ComPortsChange() {}

}  // namespace dorvane
