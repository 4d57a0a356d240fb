// Debian's chromium, headless, driven through the DevTools protocol on a
// pipe (--remote-debugging-pipe): no port, no extra package. Calls pump this
// thread's event loop while they wait, so a server in the same thread goes
// on answering the page.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace dorvane::testing {

class Chromium {
 public:
  // The browser's path, or nothing when it is not installed.
  static std::optional<std::string> Find();

  Chromium() = default;
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Starts the browser with a fresh profile and opens one page of the given
  // size. The error text when it cannot.
  std::optional<std::string> Start(const std::string& binary, const std::string& profileDir,
                                   int width, int height);

  // A command to the page; its result, or an "error" object.
  QJsonObject Call(const QString& method, const QJsonObject& params = {},
                   std::chrono::milliseconds within = std::chrono::seconds(30));
  // The value of a script expression in the page (promises awaited).
  QJsonValue Evaluate(const QString& expression);
  // Evaluates until the expression is true or the time is up.
  bool WaitFor(const QString& expression, std::chrono::milliseconds within = std::chrono::seconds(15));
  // A mouse click at the middle of the element the selector names.
  bool Click(const QString& selector);
  void Resize(int width, int height);
  QByteArray ScreenshotPng();

 private:
  QJsonObject Send(QJsonObject message, std::chrono::milliseconds within);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  QString session_;
  QByteArray pending_;
};

}  // namespace dorvane::testing
