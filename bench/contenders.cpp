/*
 * Runs one contender per process, picked by name in RunContender from the kinds table. The runners
 * here share one shape: they set up a line and whatever stands behind it, print "ready", wait for
 * "quit" on standard input, then print their sync counts. The echo waits in AwaitQuit, while the
 * Qt runners stay in an event loop that ParentChannel ends. A failed setup step returns through
 * ExitCannotServe before "ready" is printed. ReportSyncs must come last, once everything that may
 * still sync is destroyed.
 */
#include "contenders.h"

#include <QApplication>
#include <QPushButton>
#include <QSerialPort>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "main/file_chooser.h"
#include "main/main_form.h"
#include "main/window_settings.h"
#include "serial_port/qt_serial_port.h"
#include "serving/serving_session.h"

namespace dorvane::bench {

namespace {

// tableSyncs: the drive table's own count, where there is one to ask.
void ReportSyncs(unsigned long long tableSyncs = 0) {
  // SyncCalls is read at this moment, so syncs made after the call are missing from the line.
  std::printf("syncs %llu table %llu\n", SyncCalls(), tableSyncs);
  // Standard output is a pipe here and so fully buffered; without the flush the line would wait in
  // the buffer.
  std::fflush(stdout);
}

unsigned long long TableSyncs(const DriveTable& drives) {
  unsigned long long n = 0;
  for (int d = 0; d < kDriveSlots; ++d) n += drives.SyncCount(d);
  return n;
}

// Waits, blocking, for "quit" or the end of the benchmark's pipe.
void AwaitQuit() {
  std::array<char, 64> buf{};
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The test for n <= 0 comes first, so a negative result is never cast to a huge length. A
    // closed pipe or a read error ends the wait just as "quit" does.
    if (n <= 0 || std::string_view(buf.data(), static_cast<std::size_t>(n)).find("quit") !=
                      std::string_view::npos)
      return;
  }
}

// A write to a terminal may take only part of the bytes, so the loop goes on from where the last
// one stopped. False means the line failed, perhaps with part of the bytes already sent.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Answers the panels' Load with the next path, as the user would in the dialog.
class PathChooser : public FileChooser {
 public:
  std::optional<QString> Execute(QWidget*, const QString&) override { return next; }
  QString next;
};

}  // namespace

int ExitCannotServe(const QString& why) {
  std::fprintf(stderr, "contender cannot serve: %s\n", why.toLocal8Bit().constData());
  return 4;
}

ParentChannel::ParentChannel(QCoreApplication& app, std::function<void(std::string_view)> onCommand)
    : notifier_(std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read)) {
  connect(notifier_.get(), &QSocketNotifier::activated, &app,
          [this, &app, onCommand = std::move(onCommand)] {
            // One read per activation: a second could block the event loop, and bytes left over
            // activate the notifier again.
            std::array<char, 256> buf{};
            const ssize_t n = ::read(0, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) return;
            if (n <= 0) {  // the benchmark is gone
              // A pipe at its end stays readable, so an enabled notifier would keep firing until
              // the loop ends.
              notifier_->setEnabled(false);
              app.quit();
              return;
            }
            pending_.append(buf.data(), static_cast<std::size_t>(n));
            // One read may hold several lines or part of one. After "steady-cur" nothing is run
            // and the text stays in pending_; when "sor\nquit\n" follows, onCommand gets
            // "steady-cursor" and then the loop is ended.
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
              const std::string line = pending_.substr(0, nl);
              pending_.erase(0, nl + 1);
              if (line == "quit") {
                notifier_->setEnabled(false);
                app.quit();
                return;
              }
              if (onCommand) onCommand(line);
            }
          });
}

// Defined here because the header only declares QSocketNotifier, and unique_ptr needs the complete
// type to delete it.
ParentChannel::~ParentChannel() = default;

void ParentChannel::Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int RunEcho(const ServeOptions& options) {
  const std::string device = options.devicePath.toStdString();
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ExitCannotServe(QString::fromLocal8Bit(std::strerror(errno)));
  // Raw mode keeps the terminal from echoing or translating the binary bytes, or holding them back
  // until a line end.
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);

  // A fixed track of 4384 bytes and its sum, and a fixed "STAT" answer.
  std::vector<std::uint8_t> frame(4386);
  unsigned sum = 0;
  // Each value is cut to a byte before it is added. The sum comes to 0x88510, of which the low 16
  // bits are kept, low byte first: 0x10, then 0x85.
  for (std::size_t i = 0; i < 4384; ++i) sum += frame[i] = static_cast<std::uint8_t>(i * 7);
  frame[4384] = static_cast<std::uint8_t>(sum & 0xFF);
  frame[4385] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
  // The last two bytes are the sum of the eight before them, low byte first: 316 for the letters
  // plus 15 is 331, or 0x014B.
  const std::array<std::uint8_t, 10> stat = {'S', 'T', 'A', 'T', 0, 0, 0x0F, 0, 0x4B, 0x01};

  std::thread([fd, &frame, &stat] {
    std::array<std::uint8_t, 10> block{};
    std::size_t have = 0;
    for (;;) {
      // Asks only for what the block still lacks, so a read never runs into the next block: after
      // 4 bytes, at most 6 more are taken.
      const ssize_t n = ::read(fd, block.data() + have, block.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      if (have < block.size()) continue;
      have = 0;
      // Only the first letter decides: R gets the 4386-byte frame, anything else the 10-byte STAT
      // answer.
      const bool read = block[0] == 'R';
      if (!WriteAll(fd, read ? frame.data() : stat.data(), read ? frame.size() : stat.size())) return;
    }
  }).detach();

  std::printf("ready\n");
  std::fflush(stdout);
  AwaitQuit();
  ReportSyncs();
  return 0;
}

int RunSession(const ServeOptions& options) {
  // Qt keeps a reference to argc, so it must be a variable that outlives app. The value 1 hides
  // the benchmark's own options from Qt.
  int argc = 1;
  QCoreApplication app(argc, options.argv);
  unsigned long long tableSyncs = 0;
  {
    // The inner block destroys the session before ReportSyncs runs, so the syncs of closing are in
    // the process's count.
    ServingSession session;
    for (int d = 0; d < kBenchDrives; ++d)
      if (const Status loaded = session.LoadImage(d, ImagePath(options.images, d)); !loaded.ok())
        return ExitCannotServe(QString::fromStdString(loaded.error()));
    // Opened after the images are loaded, so that no block is served from an empty drive.
    if (const Status opened = session.OpenPort(options.portName, options.rate); !opened.ok())
      return ExitCannotServe(QString::fromStdString(opened.error()));
    ParentChannel parent(app);
    parent.Ready();
    app.exec();
    // The syncs of closing, which follow, are the benchmark's own count's.
    tableSyncs = TableSyncs(session.drives());
  }
  ReportSyncs(tableSyncs);
  return 0;
}

int RunWindow(const ServeOptions& options) {
  // A benchmark, not the product: it may choose its platform.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  QApplication app(argc, options.argv);
  QTemporaryDir settings;
  // Must come before the settings are saved and the form is created: it affects only QSettings
  // objects made later, and keeps the user's own settings untouched.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
  if (const Status saved = SaveWindowSettings(
          {.port = {.comName = options.portName, .baudIndex = BaudIndexForRate(options.rate)}});
      !saved.ok())
    return ExitCannotServe(QString::fromStdString(saved.error()));
  {
    // Declared before the form, which refers to it, and so destroyed after it.
    ServingThread session;
    TMainForm form(session);
    auto chooser = std::make_unique<PathChooser>();
    // Taken before the move, which leaves chooser null; the loop below sets the next path through
    // it.
    PathChooser& choose = *chooser;
    form.setFileChooser(std::move(chooser));
    form.FormCreate();
    form.show();
    if (!session.PortOpen()) return ExitCannotServe("the window did not open " + options.portName);
    for (int d = 0; d < kBenchDrives; ++d) {
      choose.next = QString::fromStdString(ImagePath(options.images, d));
      form.btnLoadClick(form.findChild<QPushButton*>(QStringLiteral("btnLoad%1").arg(d)));
      // The click reports nothing back, so the drive itself is asked whether the load worked.
      if (!session.drives().DriveLoaded(d))
        return ExitCannotServe(QStringLiteral("drive %1 did not load").arg(d));
    }
    // To tell the text cursor's blinking (that of the focused port box) from
    // anything of Dorvane's.
    ParentChannel parent(app, [](std::string_view command) {
      if (command == "steady-cursor") QApplication::setCursorFlashTime(0);
    });
    QTimer busy;
    if (options.busyMs > 0) {
      busy.setTimerType(Qt::PreciseTimer);
      busy.setInterval(options.busyEveryMs);
      QObject::connect(&busy, &QTimer::timeout, [ms = options.busyMs] {
        // Spins rather than returning to the event loop, so the window's thread handles nothing
        // meanwhile. With busyMs at 40 and busyEveryMs at 250, that is about 16 % of the time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
        }
      });
      busy.start();
    }
    parent.Ready();
    app.exec();
    form.close();
  }
  // The drive table is not asked here, so the second figure is 0; the first includes the syncs of
  // closing the window.
  ReportSyncs();
  return 0;
}

int RunIdleWidgets(const ServeOptions& options) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  QApplication app(argc, options.argv);
  QWidget window;
  // The same outer size as the real window, so that the two compare.
  window.resize(TMainForm::kOuterSize);
  window.show();
  QSerialPort port(options.devicePath);
  port.setBaudRate(options.rate);
  if (!port.open(QIODevice::ReadWrite)) return ExitCannotServe(port.errorString());
  ParentChannel parent(app);
  parent.Ready();
  app.exec();
  ReportSyncs();
  return 0;
}

std::optional<int> IntOption(const std::string& arg, const char* name) {
  const std::optional<std::string> text = TextOption(arg, name);
  if (!text) return std::nullopt;
  // Text that does not start with a number gives 0, not nothing.
  return std::atoi(text->c_str());
}

std::string DefaultImageDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/var/tmp";
}

std::optional<std::string> TextOption(const std::string& arg, const char* name) {
  // The "=" is part of the prefix: "--port=pts/7" gives "pts/7", "--port" gives nothing, and
  // "--port=" gives an empty value, which still counts as found.
  const std::string prefix = std::string("--") + name + "=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

bool TakeContenderOption(const std::string& arg, ServeOptions& serve, std::string& kind) {
  if (auto v = TextOption(arg, "serve")) {
    kind = *v;
  } else if (auto v = TextOption(arg, "port")) {
    serve.portName = QString::fromStdString(*v);
    // Both names come from the one option: "pts/7" also sets "/dev/pts/7".
    serve.devicePath = "/dev/" + serve.portName;
  } else if (auto v = TextOption(arg, "images")) {
    serve.images = *v;
  } else if (auto v = IntOption(arg, "rate")) {
    serve.rate = *v;
  } else {
    // Neither serve nor kind has been changed, so the caller can try the argument as an option of
    // its own.
    return false;
  }
  return true;
}

std::optional<int> RunContender(const std::string& kind, const ServeOptions& serve) {
  using Run = int (*)(const ServeOptions&);
  const std::pair<const char*, Run> kinds[] = {
      {"echo", RunEcho},       {"yardstick", RunYardstick},      {"session", RunSession},
      {"window", RunWindow},   {"idle-widgets", RunIdleWidgets},
  };
  for (const auto& [name, run] : kinds) {
    // Linux keeps 15 characters of a thread's name, so "bench-idle-widgets" shows as
    // "bench-idle-widg". It is set before the runner starts, so threads created later inherit it.
    if (kind != name) continue;
    ::prctl(PR_SET_NAME, ("bench-" + kind).substr(0, 15).c_str());
    return run(serve);
  }
  return std::nullopt;
}

}  // namespace dorvane::bench
