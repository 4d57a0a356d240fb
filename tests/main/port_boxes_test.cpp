// Which user actions on the port and baud-rate boxes reopen the port.
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "main/main_form.h"

namespace dorvane {
namespace {

// Each reopen of a port that does not exist fails with a report; so the
// failures show whether ComPortsChange ran.
class PortBoxes : public ::testing::Test {
 protected:
  PortBoxes() {
    form.portName = QStringLiteral("no-such-port-here");
    form.ComPorts->addItem(QStringLiteral("no-such-port-either"));
    form.ComPorts->setCurrentIndex(-1);
    QObject::connect(&form.session, &ServingThread::portFailed, [this] { ++failures; });
  }
  static void Press(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
  }
  bool Reopened() { return std::exchange(failures, 0) == 1; }

  TMainForm form;
  int failures = 0;
};

TEST_F(PortBoxes, SelectionsMadeByTheProgramReopenNothing) {
  form.baudRates->setCurrentIndex(3);
  form.ComPorts->setCurrentIndex(0);
  form.ComPorts->setCurrentIndex(-1);
  EXPECT_FALSE(Reopened());
  EXPECT_EQ(form.portName, "no-such-port-here");
}

TEST_F(PortBoxes, PickingARateRetriesTheNamedPortAndFails) {
  form.baudRates->setCurrentIndex(0);
  Press(form.baudRates, Qt::Key_Down);
  EXPECT_EQ(form.baudRates->currentIndex(), 1);
  EXPECT_TRUE(Reopened());
  EXPECT_EQ(form.portName, "no-such-port-here");
}

TEST_F(PortBoxes, PickingAPortTakesItsName) {
  Press(form.ComPorts, Qt::Key_Down);
  EXPECT_TRUE(Reopened());
  EXPECT_EQ(form.portName, "no-such-port-either");
  // A failed open leaves the box without a selection.
  EXPECT_EQ(form.ComPorts->currentIndex(), -1);
}

TEST_F(PortBoxes, TypingIntoEitherBoxReopensButNamesNoPort) {
  // Typed over a selected entry, the text no longer names it.
  form.ComPorts->setCurrentIndex(0);
  for (QComboBox* box : {form.ComPorts, form.baudRates}) {
    Press(box->lineEdit(), Qt::Key_X, QStringLiteral("x"));
    EXPECT_TRUE(Reopened()) << box->objectName().toStdString();
  }
  EXPECT_EQ(form.portName, "no-such-port-here");
}

}  // namespace
}  // namespace dorvane
