// Renders the window to a PNG file as a user would see it at work: a port and
// a rate selected, drive 0 loaded with a scratch image through its Load
// button, its lamps lit on track 38, the other panels empty.
//
//   dorvane_screenshot out.png            renders offscreen
//   xvfb-run -a dorvane_screenshot out.png  renders on an X display
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "main/main_form.h"

namespace {

// Answers the Load button's dialog with one prepared file.
class PreparedChoice : public dorvane::FileChooser {
 public:
  explicit PreparedChoice(QString path) : path_(std::move(path)) {}
  std::optional<QString> Execute(QWidget*, const QString&) override { return path_; }

 private:
  QString path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dorvane_screenshot <out.png>\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  QTemporaryDir scratch;
  const QString image = QDir(scratch.path()).filePath(QStringLiteral("games-disk.dsk"));
  QFile file(image);
  if (!file.open(QIODevice::WriteOnly) || !file.resize(77 * 4384)) return 1;
  file.close();

  dorvane::ServingThread session;
  dorvane::TMainForm form(session);
  form.setFileChooser(std::make_unique<PreparedChoice>(image));
  // What start-up would select on a machine with a USB serial adapter.
  auto* ports = form.findChild<QComboBox*>(QStringLiteral("ComPorts"));
  ports->addItem(QStringLiteral("ttyUSB0"));
  ports->setCurrentIndex(0);
  form.findChild<QComboBox*>(QStringLiteral("baudRates"))->setCurrentIndex(1);
  form.show();
  form.btnLoadClick(form.findChild<QPushButton*>(QStringLiteral("btnLoad0")));
  form.UpdateIndicators(0, 256, 38);

  int status = 1;
  QTimer::singleShot(300, [&] {
    status = form.grab().save(out, "PNG") ? 0 : 1;
    app.quit();
  });
  QApplication::exec();
  if (status != 0) std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
  return status;
}
