#include "chromium.h"

#include "event_loop.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvane::testing {

std::optional<std::string> Chromium::Find() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return std::nullopt;
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

std::optional<std::string> Chromium::Start(const std::string& binary, const std::string& profileDir,
                                           int width, int height) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipes";
  // The browser reads commands on fd 3 and writes replies on fd 4; the ends
  // are first moved above those numbers so that placing them clobbers none.
  const int childIn = ::fcntl(in[0], F_DUPFD_CLOEXEC, 10);
  const int childOut = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
  ::close(in[0]);
  ::close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];

  std::vector<std::string> args = {
      binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-dev-shm-usage", "--remote-debugging-pipe",
      "--user-data-dir=" + profileDir,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"};
  // Chromium's sandbox cannot start as root; anyone else keeps it.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn, 3);
  posix_spawn_file_actions_adddup2(&actions, childOut, 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(childIn);
  ::close(childOut);
  if (spawned != 0) {
    pid_ = -1;
    return "cannot start " + binary;
  }
  ::fcntl(fromBrowser_, F_SETFL, O_NONBLOCK);

  const QJsonObject target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target.contains("targetId")) return "no page: " + QJsonDocument(target).toJson().toStdString();
  const QJsonObject attached =
      Call("Target.attachToTarget", {{"targetId", target.value("targetId")}, {"flatten", true}});
  session_ = attached.value("sessionId").toString();
  if (session_.isEmpty()) return "cannot attach to the page";
  Resize(width, height);
  Call("Page.enable");
  Call("Runtime.enable");
  return std::nullopt;
}

QJsonObject Chromium::Call(const QString& method, const QJsonObject& params,
                           std::chrono::milliseconds within) {
  QJsonObject message{{"method", method}, {"params", params}};
  if (!session_.isEmpty() && !method.startsWith(QLatin1String("Target."))) message["sessionId"] = session_;
  return Send(message, within);
}

QJsonObject Chromium::Send(QJsonObject message, std::chrono::milliseconds within) {
  const int id = nextId_++;
  message["id"] = id;
  const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(toBrowser_, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (n <= 0) return {{"error", "the browser took no command"}};
    done += n;
  }
  // The server under test runs in this thread's loop: it runs while the
  // browser is waited for.
  std::optional<QJsonObject> answer;
  testing::RunUntil(
      [&] {
        pollfd p{fromBrowser_, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
        if (n == 0) answer = QJsonObject{{"error", "the browser has gone"}};
        if (n <= 0) return answer.has_value();
        pending_.append(buf, n);
        for (qsizetype at; (at = pending_.indexOf('\0')) >= 0;) {
          const QJsonObject reply = QJsonDocument::fromJson(pending_.left(at)).object();
          pending_.remove(0, at + 1);
          if (reply.value("id").toInt() != id) continue;  // events and late replies
          answer = reply.contains("error") ? QJsonObject{{"error", reply.value("error")}}
                                           : reply.value("result").toObject();
          return true;
        }
        return false;
      },
      within);
  return answer.value_or(QJsonObject{{"error", "no reply in time"}});
}

QJsonValue Chromium::Evaluate(const QString& expression) {
  const QJsonObject r = Call("Runtime.evaluate", {{"expression", expression},
                                                  {"returnByValue", true},
                                                  {"awaitPromise", true}});
  return r.value("result").toObject().value("value");
}

bool Chromium::WaitFor(const QString& expression, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (Evaluate("!!(" + expression + ")").toBool()) return true;
    testing::RunFor(20);
  }
  return false;
}

bool Chromium::Click(const QString& selector) {
  // Where the element's middle is, once it is the element found there: a
  // page still settling (a list arriving above it) would move it between the
  // look and the press, and the click would land on something else.
  const QString where =
      "(() => { const e = document.querySelector(" +
      QString::fromUtf8(QJsonDocument(QJsonArray{selector}).toJson(QJsonDocument::Compact)) +
      "[0]); if (!e || e.hidden || e.disabled) return null; e.scrollIntoView({block: 'center'});"
      " const r = e.getBoundingClientRect(); const x = r.x + r.width / 2, y = r.y + r.height / 2;"
      " const hit = document.elementFromPoint(x, y);"
      " return [x, y, !!hit && (hit === e || e.contains(hit))]; })()";
  QJsonValue box = Evaluate(where);
  for (int tries = 0; tries < 50 && box.isArray(); ++tries) {
    testing::RunFor(20);
    const QJsonValue again = Evaluate(where);
    if (!again.isArray()) return false;
    const bool still = again.toArray()[0] == box.toArray()[0] && again.toArray()[1] == box.toArray()[1];
    box = again;
    if (still && box.toArray()[2].toBool()) break;
  }
  if (!box.isArray()) return false;
  const double x = box.toArray()[0].toDouble(), y = box.toArray()[1].toDouble();
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const QJsonObject r = Call("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y},
                                                             {"button", "left"}, {"clickCount", 1}});
    if (r.contains("error")) return false;
  }
  return true;
}

void Chromium::Resize(int width, int height) {
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

QByteArray Chromium::ScreenshotPng() {
  const QJsonObject r = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}});
  return QByteArray::fromBase64(r.value("data").toString().toLatin1());
}

}  // namespace dorvane::testing
