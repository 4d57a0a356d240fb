// The report of a failure that ends a handler: the handler shows it and
// returns, and the program goes on.
#pragma once

#include <QString>

class QWidget;

namespace dorvane {

// The title that the task bar and the error report show: the executable's
// file name without its folder, cut before its first full stop, the first
// letter in upper case and every one after it in lower case ("dorvane" and
// "DORVANE.EXE" give "Dorvane").
[[nodiscard]] QString TitleFromExecutablePath(const QString& path);
// The running program's title.
[[nodiscard]] QString ApplicationTitle();

// The message as the report shows it: with a full stop appended, even after
// one that ends in a full stop already.
[[nodiscard]] QString ErrorReportText(const QString& message);

// Shows the report modally: critical icon, one OK button, the application
// title as caption. Returns when the user has closed it; ticks go on meanwhile.
void ShowErrorReport(QWidget* parent, const QString& message);

}  // namespace dorvane
