// Which user actions on the port and baud-rate boxes reopen the port, and
// what the boxes show of the port opened.
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "main/main_form.h"
#include "main/port_boxes.h"

namespace dorvane {
namespace {

// Each reopen of a port that does not exist fails with a report; so the
// failures show whether ComPortsChange ran.
class PortBoxesInTheWindow : public ::testing::Test {
 protected:
  PortBoxesInTheWindow() {
    form.setPortName(QStringLiteral("no-such-port-here"));
    ports->addItem(QStringLiteral("no-such-port-either"));
    ports->setCurrentIndex(-1);
    QObject::connect(&session, &ServingThread::portFailed, [this] { ++failures; });
  }
  static void Press(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
  }
  bool Reopened() { return std::exchange(failures, 0) == 1; }

  ServingThread session;
  TMainForm form{session};
  QComboBox* ports = testing::Control<QComboBox>(form, "ComPorts");
  QComboBox* rates = testing::Control<QComboBox>(form, "baudRates");
  int failures = 0;
};

TEST_F(PortBoxesInTheWindow, SelectionsMadeByTheProgramReopenNothing) {
  rates->setCurrentIndex(3);
  ports->setCurrentIndex(0);
  ports->setCurrentIndex(-1);
  EXPECT_FALSE(Reopened());
  EXPECT_EQ(form.portName(), "no-such-port-here");
}

TEST_F(PortBoxesInTheWindow, PickingARateRetriesTheNamedPortAndFails) {
  rates->setCurrentIndex(0);
  Press(rates, Qt::Key_Down);
  EXPECT_EQ(rates->currentIndex(), 1);
  EXPECT_TRUE(Reopened());
  EXPECT_EQ(form.portName(), "no-such-port-here");
}

TEST_F(PortBoxesInTheWindow, PickingAPortTakesItsName) {
  Press(ports, Qt::Key_Down);
  EXPECT_TRUE(Reopened());
  EXPECT_EQ(form.portName(), "no-such-port-either");
  // A failed open leaves the box without a selection.
  EXPECT_EQ(ports->currentIndex(), -1);
}

TEST_F(PortBoxesInTheWindow, TypingIntoEitherBoxReopensButNamesNoPort) {
  // Typed over a selected entry, the text no longer names it.
  ports->setCurrentIndex(0);
  for (QComboBox* box : {ports, rates}) {
    Press(box->lineEdit(), Qt::Key_X, QStringLiteral("x"));
    EXPECT_TRUE(Reopened()) << box->objectName().toStdString();
  }
  EXPECT_EQ(form.portName(), "no-such-port-here");
}

// The policy on two boxes of its own, as the window builds them.
class PortBoxesPolicy : public ::testing::Test {
 protected:
  PortBoxesPolicy() {
    for (QComboBox* box : {&ports, &rates}) {
      box->setEditable(true);
      box->setInsertPolicy(QComboBox::NoInsert);
    }
    rates.addItems({"403.2K", "460.8K"});
    boxes.setPortName("ttyS1");
    boxes.List({"ttyS0", "ttyS1", "ttyUSB0"});
  }
  QComboBox ports, rates;
  PortBoxes boxes{ports, rates};
};

TEST_F(PortBoxesPolicy, ListingSelectsOnlyTheRememberedPort) {
  EXPECT_EQ(ports.currentText(), "ttyS1");
  boxes.setPortName("pts/4");
  boxes.List({"ttyS0", "ttyS1"});
  EXPECT_EQ(ports.count(), 2);
  EXPECT_EQ(ports.currentIndex(), -1);
  EXPECT_EQ(ports.currentText(), "");
}

TEST_F(PortBoxesPolicy, TheSelectedEntryIsChosenUnlessTypedOver) {
  ports.setCurrentIndex(2);
  EXPECT_EQ(boxes.ChosenPort(), "ttyUSB0");
  ports.setCurrentIndex(0);
  ports.lineEdit()->setText("ttyS");
  EXPECT_EQ(boxes.ChosenPort(), "ttyUSB0") << "typed text names no port";
  EXPECT_EQ(boxes.portName(), "ttyUSB0");
}

TEST_F(PortBoxesPolicy, ThePortServedShowsListedOrNotAndTypingIsLeftAlone) {
  boxes.OpenFailed();
  EXPECT_EQ(ports.currentIndex(), -1);
  boxes.Serving();
  EXPECT_EQ(ports.currentText(), "ttyS1");
  EXPECT_EQ(ports.count(), 3);

  // Not in the list, as a pseudo-terminal never is: added to it.
  boxes.setPortName("pts/7");
  boxes.OpenFailed();
  boxes.Serving();
  EXPECT_EQ(ports.currentText(), "pts/7");
  EXPECT_EQ(ports.count(), 4);

  // A selection the user made, or text being typed, stays.
  ports.setCurrentIndex(0);
  boxes.Serving();
  EXPECT_EQ(ports.currentText(), "ttyS0");
  ports.lineEdit()->setText("tty");
  boxes.Serving();
  EXPECT_EQ(ports.currentText(), "tty");
}

TEST_F(PortBoxesPolicy, ARateOutsideTheEntriesSelectsNone) {
  for (const auto& [index, selected] : {std::pair(1, 1), std::pair(2, -1), std::pair(-1, -1), std::pair(0, 0)}) {
    boxes.SelectRate(index);
    EXPECT_EQ(boxes.selectedRate(), selected) << index;
  }
  // Typed over, the entry is no longer the rate.
  rates.lineEdit()->setText("5");
  EXPECT_EQ(boxes.selectedRate(), -1);
}

}  // namespace
}  // namespace dorvane
