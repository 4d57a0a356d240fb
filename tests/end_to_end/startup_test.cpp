// Start-up and shut-down with the real settings file and a real serial line.
#include <QComboBox>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "line_settings.h"
#include "served_window.h"

namespace dorvane {
namespace {

using testing::AnswerModals;
using testing::Pattern;

class StartUp : public testing::ServedWindow {
 protected:
  QString Folder() const { return settingsDir.path() + "/Quarnby"; }
  QString SettingsFile() const { return Folder() + "/Dorvane_Server.conf"; }
  QVariant Stored(const QString& key) const {
    return QSettings(SettingsFile(), QSettings::IniFormat).value(key);
  }
  unsigned LineSpeed() const { return testing::ReadLineSettings(pty.slavePath()).speed; }
  QComboBox* Ports() const { return Control<QComboBox>("ComPorts"); }
  QComboBox* Rates() const { return Control<QComboBox>("baudRates"); }
};

TEST_F(StartUp, FirstRunUsesTheDefaultsAndWritesThemAtClose) {
  Start();
  EXPECT_EQ(form->portName(), "COM1");
  EXPECT_EQ(Rates()->currentIndex(), 0);
  EXPECT_EQ(Rates()->currentText(), "403.2K");
  EXPECT_EQ(form->pos(), QPoint(200, 200));
  EXPECT_EQ(Ports()->currentIndex(), -1);
  EXPECT_FALSE(session->PortOpen());
  EXPECT_FALSE(QFile::exists(SettingsFile()));

  EXPECT_TRUE(form->close());
  EXPECT_EQ(Stored("ComName").toString(), "COM1");
  EXPECT_EQ(Stored("BaudIndex").toString(), "0");
  EXPECT_EQ(Stored("FormTop").toString(), "200");
  EXPECT_EQ(Stored("FormLeft").toString(), "200");
}

// A pseudo-terminal is not in the port list; while it is served the box shows
// it, and a full path works as the name below /dev does.
TEST_F(StartUp, ThePortInUseShowsInThePortBoxEvenWhenNotListed) {
  for (const QString& name : {pty.portName(), QString::fromStdString(pty.slavePath())}) {
    ASSERT_TRUE(SaveWindowSettings(WindowSettings{{name, 1}, 200, 200}).ok());
    Start();
    ASSERT_TRUE(session->PortOpen()) << name.toStdString();
    EXPECT_EQ(Ports()->currentText(), name);
    ASSERT_TRUE(form->close());
  }
}

TEST_F(StartUp, ValuesWrittenAtCloseAreReadAtTheNextStart) {
  StartServing(1);
  EXPECT_EQ(LineSpeed(), 460800u);
  // The user picks 38.4K and moves the window partly off the screen.
  Rates()->setCurrentIndex(5);
  emit Rates()->activated(5);
  ASSERT_TRUE(session->PortOpen());
  EXPECT_EQ(LineSpeed(), 38400u);
  form->move(-30, 40);
  ASSERT_TRUE(form->close());
  EXPECT_FALSE(session->PortOpen());
  EXPECT_EQ(Stored("ComName").toString(), pty.portName());
  EXPECT_EQ(Stored("BaudIndex").toString(), "5");
  EXPECT_EQ(Stored("FormLeft").toString(), "-30");
  EXPECT_EQ(Stored("FormTop").toString(), "40");

  Start();
  EXPECT_EQ(form->portName(), pty.portName());
  EXPECT_EQ(Rates()->currentIndex(), 5);
  EXPECT_EQ(form->pos(), QPoint(-30, 40));
  ASSERT_TRUE(session->PortOpen());
  EXPECT_EQ(LineSpeed(), 38400u);
}

TEST_F(StartUp, RememberedPortThatIsAbsentOpensNothingAndSaysNothing) {
  ASSERT_TRUE(SaveWindowSettings({.port = {.comName = "pts/99999", .baudIndex = 1}}).ok());
  {
    AnswerModals answer([](QWidget& dialog) { dialog.close(); });
    Start();
    Serve(200);
    EXPECT_EQ(answer.dialogs, 0);
  }
  EXPECT_FALSE(session->PortOpen());
  EXPECT_EQ(Ports()->currentIndex(), -1);
  EXPECT_EQ(form->portName(), "pts/99999");

  // Chosen by the user later, the same failure is reported, once.
  QString text;
  AnswerModals report([&](QWidget& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      text = box->windowTitle() + ": " + box->text();
      box->button(QMessageBox::Ok)->click();
    }
  });
  emit Rates()->activated(2);
  Serve(200);
  EXPECT_EQ(report.dialogs, 1);
  EXPECT_TRUE(text.startsWith("Error: COM Port error. Baud rate may not be supported.\n"))
      << text.toStdString();
  EXPECT_TRUE(form->close());
  EXPECT_EQ(Stored("ComName").toString(), "pts/99999");
}

TEST_F(StartUp, BaudIndexOutsideTheTableRunsAt403200AndIsNotWrittenBack) {
  Remember(9);
  Start();
  ASSERT_TRUE(session->PortOpen());
  EXPECT_EQ(Rates()->currentIndex(), -1);
  EXPECT_EQ(LineSpeed(), 403200u);
  ASSERT_TRUE(form->close());
  EXPECT_EQ(Stored("BaudIndex").toString(), "9");
}

TEST_F(StartUp, TextTypedIntoTheRateBoxLeavesNoRateSelected) {
  StartServing(7);
  Rates()->setCurrentIndex(6);
  emit Rates()->activated(6);
  EXPECT_EQ(LineSpeed(), 19200u);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier, QStringLiteral("5"));
  QCoreApplication::sendEvent(Rates()->lineEdit(), &key);
  ASSERT_TRUE(session->PortOpen());
  EXPECT_EQ(LineSpeed(), 403200u);
  ASSERT_TRUE(form->close());
  // Nothing selected, so nothing written: the stored index stays.
  EXPECT_EQ(Stored("BaudIndex").toString(), "7");
}

// The settings cannot be written (a file where their folder must go, a
// folder where their file must go): the report says so, and the window
// closes all the same, its images and port closed.
TEST_F(StartUp, SaveThatFailsIsReportedAndTheWindowClosesAnyway) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"file in the folder's place",
       [&] {
         QFile blocker(Folder());
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
       }},
      {"folder in the file's place", [&] { ASSERT_TRUE(QDir().mkpath(SettingsFile())); }},
  };
  for (const auto& [what, block] : cases) {
    SCOPED_TRACE(what);
    QFile::remove(Folder());
    QDir(Folder()).removeRecursively();
    StartServing();
    QDir(Folder()).removeRecursively();
    Load(0, Pattern(1000));
    block();
    QString text;
    AnswerModals report([&](QWidget& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        text = box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    EXPECT_TRUE(form->close());
    EXPECT_EQ(report.dialogs, 1);
    EXPECT_TRUE(text.startsWith("Cannot write the settings to ")) << text.toStdString();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(session->drives().DriveLoaded(0));
    EXPECT_FALSE(session->PortOpen());
  }
}

}  // namespace
}  // namespace dorvane
