/*
 * Words a failure for the user and shows it in a modal box titled after the running executable.
 */
#include "main/error_report.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace dorvane {

QString TitleFromExecutablePath(const QString& path) {
  QString name = QFileInfo(path).fileName();
  // Without a full stop the whole name stays. "my.tool.exe" is cut to "my", and a name that starts
  // with a full stop leaves nothing.
  name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
  if (name.isEmpty()) return name;
  return name.left(1).toUpper() + name.mid(1).toLower();
}

QString ApplicationTitle() { return TitleFromExecutablePath(QCoreApplication::applicationFilePath()); }

QString ErrorReportText(const QString& message) { return message + u'.'; }

void ShowErrorReport(QWidget* parent, const QString& message) {
  QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ErrorReportText(message),
                  QMessageBox::Ok, parent);
  // A file name is no markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace dorvane
