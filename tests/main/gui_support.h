// Helpers for driving the real window in tests: answering its modal dialogs
// from inside their nested loops, a file chooser that answers from a script,
// and its controls found by name.
#pragma once

#include "event_loop.h"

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
#include "main/main_form.h"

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

// Puts a scripted chooser into the window's file-chooser seam and returns it.
inline ScriptedChooser* ScriptDialog(TMainForm& form) {
  auto chooser = std::make_unique<ScriptedChooser>();
  ScriptedChooser* scripted = chooser.get();
  form.setFileChooser(std::move(chooser));
  return scripted;
}

// The window's control of that name and kind, as a user finds it on the
// screen; a test that names one the window lacks stops there.
template <class T>
T* Control(const QWidget& form, const QString& name) {
  T* control = form.findChild<T*>(name);
  if (control == nullptr)
    qFatal("the window has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
  return control;
}


}  // namespace dorvane::testing
