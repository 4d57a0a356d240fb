// The programs the serving benchmark sets side by side, each run as a process
// of its own (the benchmark starts itself with --serve=KIND), serving the
// slave of a pseudo-terminal whose master the benchmark plays the board on.
//
// A contender tells the benchmark it is ready with a line "ready" on its
// standard output, and ends when a line "quit" comes on its standard input,
// after writing "syncs N table M": the image syncs it made (see
// sync_calls.cpp), and those the drive table counted before it closed.
// The window also takes "steady-cursor": text cursors stop blinking.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench_images.h"

class QCoreApplication;
class QSocketNotifier;

namespace dorvane::bench {

struct ServeOptions {
  char** argv = nullptr;  // the program's name first; Qt is given nothing else
  QString portName;    // "pts/7", as the port box names it
  QString devicePath;  // "/dev/pts/7"
  std::string images;  // the folder of drive0.dsk ... drive3.dsk
  qint32 rate = 460800;
  // The window: its own thread kept busy for busyMs every busyEveryMs, as a
  // slow repaint or a handler that blocks would (0: never).
  int busyMs = 0;
  int busyEveryMs = 250;
};

// Exit code 4, with the reason on stderr.
int ExitCannotServe(const QString& why);

// The benchmark's end of a contender: "ready" out; "quit" in ends the event
// loop, any other line goes to onCommand.
class ParentChannel : public QObject {
 public:
  explicit ParentChannel(QCoreApplication& app,
                         std::function<void(std::string_view)> onCommand = {});
  ~ParentChannel() override;
  void Ready();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::string pending_;
};

// Image syncs made by this process so far (fsync and fdatasync).
[[nodiscard]] unsigned long long SyncCalls();

// (a) A thread that reads the slave and writes back a fixed answer: the floor.
int RunEcho(const ServeOptions& options);
// (b) A minimal event-driven QSerialPort responder.
int RunYardstick(const ServeOptions& options);
// (c) The serving session alone, with the four images loaded.
int RunSession(const ServeOptions& options);
// (d) The whole window, offscreen, the images loaded through its panels;
// busy if asked.
int RunWindow(const ServeOptions& options);
// (e) A Qt Widgets program with a window shown, the port open and no timer:
// what an idle window costs before Dorvane adds anything.
int RunIdleWidgets(const ServeOptions& options);

// Where a benchmark's image files go unless --image-dir says: $TMPDIR, or
// /var/tmp (a disk, where /tmp may be memory).
[[nodiscard]] std::string DefaultImageDir();

// "--name=VALUE": the value, or nothing when arg is another option.
[[nodiscard]] std::optional<int> IntOption(const std::string& arg, const char* name);
[[nodiscard]] std::optional<std::string> TextOption(const std::string& arg, const char* name);
// The options a benchmark starts a contender with: --serve=KIND, --port=NAME,
// --images=DIR, --rate=N. False when arg is none of them.
bool TakeContenderOption(const std::string& arg, ServeOptions& serve, std::string& kind);
// Runs the contender of that kind (echo, yardstick, session, window,
// idle-widgets), named for it in top, perf and /proc; nothing when kind is
// empty or names none.
[[nodiscard]] std::optional<int> RunContender(const std::string& kind, const ServeOptions& serve);

}  // namespace dorvane::bench
