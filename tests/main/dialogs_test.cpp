// The error report, the port failure report and the file-open dialog, each
// answered from inside its own modal loop as a user would.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "main/error_report.h"
#include "main/file_chooser.h"
#include "main/main_form.h"
#include "temp_dir.h"

namespace dorvane {
namespace {

using testing::AnswerModals;
using testing::TempDir;

// Copied out of a message box while it is still open, so that the checks can run once the modal
// call has returned without touching the box.
struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  Qt::TextFormat format = Qt::AutoText;
};

// Notes what each message box shows and presses its OK button.
std::function<void(QWidget&)> PressOk(std::vector<SeenBox>& seen) {
  // The vector is held by reference, so it has to outlive the answerer that holds this function;
  // the tests declare it first for that reason.
  return [&seen](QWidget& w) {
    // A cast to a reference throws std::bad_cast for a widget of another kind, so an unexpected
    // dialog is not passed over in silence.
    auto& box = dynamic_cast<QMessageBox&>(w);
    // Noted before the click, since pressing OK ends the box's modal loop.
    seen.push_back({box.windowTitle(), box.text(), box.icon(), box.standardButtons(), box.textFormat()});
    box.button(QMessageBox::Ok)->click();
  };
}

TEST(ApplicationTitle, IsTheExecutablesNameUpToItsFirstStopCapitalised) {
  // "/opt/my.tool.v2" loses its folder, then everything from the first stop on, which leaves "my"
  // and so "My". The letters after the first come out small whatever their case was.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/dorvane", "Dorvane"},
      {"C:/Programs/DORVANE.EXE", "Dorvane"},
      {"/opt/dOrVaNe", "Dorvane"},
      {"/opt/my.tool.v2", "My"},
      {"relative/main_window_tests", "Main_window_tests"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(TitleFromExecutablePath(path), title) << path;
}

TEST(ErrorReport, ShowsTheMessageWithAStopAddedUnderTheTitle) {
  // The stop is added without looking at how the message ends, so one that has a stop already
  // shows two.
  const std::pair<const char*, const char*> cases[] = {
      {"Cannot open file /tmp/a", "Cannot open file /tmp/a."},
      {"Already ends in a stop.", "Already ends in a stop.."},
      {"Cannot open file /tmp/<b>bold</b>", "Cannot open file /tmp/<b>bold</b>."},
  };
  for (const auto& [message, shown] : cases) {
    std::vector<SeenBox> seen;
    {
      AnswerModals answer(PressOk(seen));
      ShowErrorReport(nullptr, message);
    }
    // Stops the test here when no box came, before seen[0] is read from an empty vector.
    ASSERT_EQ(seen.size(), 1u) << message;
    EXPECT_EQ(seen[0].text, shown);
    // With the default AutoText, Qt could take the <b> in a path for markup and hide it from the
    // user.
    EXPECT_EQ(seen[0].format, Qt::PlainText);
    EXPECT_EQ(seen[0].caption, ApplicationTitle());
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[0].buttons, QMessageBox::Ok);
  }
}

TEST(PortErrorReport, ShowsTheFixedLineAndThePortsOwnText) {
  // An empty port text leaves out the line break as well, not just the second line.
  const std::pair<QString, QString> cases[] = {
      {"Permission denied", "COM Port error. Baud rate may not be supported.\nPermission denied"},
      {"", "COM Port error. Baud rate may not be supported."},
  };
  for (const auto& [error, shown] : cases) {
    // Declared before the form, which is given a reference to it, so that it is destroyed after
    // the form.
    ServingThread session;
    TMainForm form(session);
    std::vector<SeenBox> seen;
    {
      AnswerModals answer(PressOk(seen));
      form.ReportPendingPortError(error);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Error");
    EXPECT_EQ(seen[0].text, shown);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[0].buttons, QMessageBox::Ok);
  }
}

// The report opens once the pick's handler has returned, outside whatever
// the session was doing, and once for each failed pick.
TEST(PortErrorReport, ComesOncePerFailedPickAfterTheHandlerHasReturned) {
  ServingThread session;
  TMainForm form(session);
  form.setPortName(QStringLiteral("no-such-port-here"));
  std::vector<SeenBox> seen;
  // Kept for the whole test, because the report opens from a later turn of the event loop and not
  // within the call that causes it.
  AnswerModals answer(PressOk(seen));
  for (int pick = 1; pick <= 2; ++pick) {
    form.ComPortsChange();
    // Before the loop runs again only earlier picks have reported: 0 boxes at pick 1, 1 box at
    // pick 2.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(pick - 1)) << "shown inside the handler";
    ASSERT_TRUE(testing::RunUntil([&] { return seen.size() == static_cast<std::size_t>(pick); }));
    // The condition is never met, so events run until the limit and a second report for the same
    // pick would have time to appear.
    testing::RunUntil([] { return false; }, 100);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(pick));
    // The port's own text depends on the system, so only the fixed part is compared. Its closing
    // line break is there only when some port text follows.
    EXPECT_TRUE(seen.back().text.startsWith("COM Port error. Baud rate may not be supported.\n"))
        << seen.back().text.toStdString();
  }
}

// GoogleTest builds a new fixture for each test, so what the chooser remembers carries over
// between the Run calls of one test but not into the next test.
class DiskImageDialogTest : public ::testing::Test {
 protected:
  // Opens the dialog and lets `user` act on it, then confirms or cancels.
  std::optional<QString> Run(const std::function<void(QFileDialog&)>& user, bool confirm) {
    // Runs while Execute is blocked in the dialog. The filters and the name are read before the
    // user's part, which may change them.
    AnswerModals answer([&](QWidget& w) {
      auto& dialog = dynamic_cast<QFileDialog&>(w);
      shownFilters = dialog.nameFilters();
      filterAtOpen = dialog.selectedNameFilter();
      // The child names are those of Qt's own file dialog; a native one has no such widgets to
      // find.
      nameAtOpen = dialog.findChild<QLineEdit*>("fileNameEdit")->text();
      user(dialog);
      if (confirm)
        dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open)->click();
      else
        dialog.reject();
    });
    return chooser.Execute(nullptr, QString());
  }

  static std::function<void(QFileDialog&)> Type(const QString& name) {
    // The name is copied, since the returned function is called after the parameter may be gone.
    return [name](QFileDialog& dialog) { dialog.findChild<QLineEdit*>("fileNameEdit")->setText(name); };
  }

  TempDir dir;
  DiskImageDialog chooser;
  QStringList shownFilters;
  QString filterAtOpen, nameAtOpen;
};

TEST_F(DiskImageDialogTest, TypedNamesAreTakenWithoutExistenceCheckAndGetDskWithoutExtension) {
  const QString folder = QString::fromStdString(dir.path().string()) + "/";
  dir.File("plain", {1, 2, 3});
  const std::pair<const char*, const char*> cases[] = {
      {"newdisk", "newdisk.dsk"},     // names no file: the default extension
      {"image.img", "image.img"},     // has an extension, missing all the same
      {"plain", "plain"},             // an existing file without extension is taken as it is
  };
  for (const auto& [typed, chosen] : cases) {
    EXPECT_EQ(Run(Type(folder + typed), true), folder + chosen) << typed;
    EXPECT_EQ(nameAtOpen, "");
  }
  // The name was typed all the same, so the empty result comes from the cancelling alone.
  EXPECT_EQ(Run(Type(folder + "newdisk"), false), std::nullopt);
}

TEST_F(DiskImageDialogTest, OpensWithTheFileTypeLastConfirmed) {
  const QString typed = QString::fromStdString(dir.path().string()) + "/x.dsk";
  const auto pick = [&](const QString& filter) {
    // The filter is copied because it is a parameter of the outer call, which is over when this
    // runs; the typed path lives as long as the test.
    return [&, filter](QFileDialog& dialog) {
      dialog.selectNameFilter(filter);
      Type(typed)(dialog);
    };
  };
  ASSERT_TRUE(Run(pick(DiskImageDialog::AllFilesFilter()), true));
  EXPECT_EQ(shownFilters, QStringList({"Disk Image Files (*.dsk)", DiskImageDialog::AllFilesFilter()}));
  // filterAtOpen is taken before the pick acts, so each check shows what the runs before it left
  // behind, not what this run chose.
  EXPECT_EQ(filterAtOpen, "Disk Image Files (*.dsk)");

  // A cancelled dialog leaves the type remembered as it was.
  EXPECT_FALSE(Run(pick(DiskImageDialog::DiskImageFilter()), false));
  EXPECT_EQ(filterAtOpen, DiskImageDialog::AllFilesFilter());

  ASSERT_TRUE(Run(pick(DiskImageDialog::DiskImageFilter()), true));
  // Still all files, though the cancelled run had selected disk images. This run confirms disk
  // images, which the next one opens with.
  EXPECT_EQ(filterAtOpen, DiskImageDialog::AllFilesFilter());
  ASSERT_TRUE(Run(Type(typed), true));
  EXPECT_EQ(filterAtOpen, "Disk Image Files (*.dsk)");
}

}  // namespace
}  // namespace dorvane
