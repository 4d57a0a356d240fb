// Helpers for driving the real window in tests: answering its modal dialogs
// from inside their nested loops, and a file chooser that answers from a script.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "main/file_chooser.h"

namespace dorvane::testing {

// While it lives, calls answer every few milliseconds with the modal dialog
// that is open, if any, from inside the dialog's own loop. The answer closes
// the dialog when it has seen enough; `dialogs` counts the dialogs met.
class AnswerModals {
 public:
  explicit AnswerModals(std::function<void(QWidget&)> answer) : answer_(std::move(answer)) {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible()) return;
      if (last_.isNull() || last_ != modal) ++dialogs;
      last_ = modal;
      answer_(*modal);
    });
    poll_.start(5);
  }

  int dialogs = 0;

 private:
  std::function<void(QWidget&)> answer_;
  QTimer poll_;
  QPointer<QWidget> last_;
};

// Answers each Execute with the next scripted path, an empty one or none
// left meaning cancel, and records the file name it was started from.
class ScriptedChooser : public FileChooser {
 public:
  std::optional<QString> Execute(QWidget*, const QString& fileName) override {
    startedFrom.push_back(fileName);
    if (replies.empty()) return std::nullopt;
    const QString reply = replies.front();
    replies.pop_front();
    if (reply.isEmpty()) return std::nullopt;
    return reply;
  }

  std::deque<QString> replies;
  std::vector<QString> startedFrom;
};

// Puts a scripted chooser into a window's dialog seam and returns it.
inline ScriptedChooser* ScriptDialog(std::unique_ptr<FileChooser>& seam) {
  auto chooser = std::make_unique<ScriptedChooser>();
  ScriptedChooser* scripted = chooser.get();
  seam = std::move(chooser);
  return scripted;
}

// Runs the event loop until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int withinMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > withinMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace dorvane::testing
