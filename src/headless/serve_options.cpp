/*
 * Turns the argument list into a request to run, a text to print, or a refusal of one line.
 * ParseServeOptions starts from defaults, lays the config file's values over them and the command
 * line's over those, and only then checks what the merged options need together, so a port or
 * token file may come from either source. ReadConfig gathers the file into ConfigValues, where
 * unset differs from any value written. Both sources go through the same helpers for rates, drive
 * numbers, listen addresses and paths, so they accept the same spellings.
 */
#include "headless/serve_options.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <optional>

#include "serial_port/qt_serial_port.h"

namespace dorvane {

namespace {

const QString kProgram = QStringLiteral("dorvane-serve");

// A config file is a handful of lines; anything larger is not one.
constexpr qint64 kMaxConfigBytes = 64 * 1024;

QString RateList() {
  QStringList rates;
  for (const BaudChoice& choice : kBaudTable) rates << QString::number(choice.rate);
  return rates.join(QStringLiteral(", "));
}

// The rate a text names, when it is exactly one of the table's.
std::optional<qint32> RateOf(const QString& text) {
  // Digits only: Qt's number parser would take blanks around them.
  for (const QChar c : text)
    if (c < u'0' || c > u'9') return std::nullopt;
  // ok turns false for an empty text, which the loop above lets through, and for digits too large
  // for 32 bits, such as 99999999999.
  bool ok = false;
  const qint32 rate = text.toInt(&ok);
  if (!ok || text.startsWith(u'+') || BaudIndexForRate(rate) < 0) return std::nullopt;
  return rate;
}

// Both values go in with one arg call, so a "%1" typed as the rate is shown as typed and not
// replaced by the list.
QString BadRate(const QString& text) {
  return QStringLiteral("baud rate '%1' is not one of %2").arg(text, RateList());
}

// Two characters at most reach the parser: "7" and "07" do, "007" does not. Callers index arrays
// of kDriveSlots with the result and check no further, so it must lie within 0 to kDriveSlots - 1.
std::optional<int> DriveNumber(const QString& text) {
  // Drive numbers are ASCII; anything else names no drive.
  if (text.size() > 2) return std::nullopt;
  return ParseDriveNumber(text.toStdString());
}

// Case does not count, so "Yes" and "ON" work. Any other word gives nullopt rather than false,
// which lets the caller refuse a typing slip instead of taking it for no.
std::optional<bool> Switch(const QString& text) {
  const QString t = text.toLower();
  if (t == u"true" || t == u"yes" || t == u"on" || t == u"1") return true;
  if (t == u"false" || t == u"no" || t == u"off" || t == u"0") return false;
  return std::nullopt;
}

// Relative image paths are taken from the working directory, and shown and
// watched as the absolute path they named at start.
// Not through QFileInfo, which takes a name that begins with ':' for one of
// Qt's resources.
QString AbsolutePath(const QString& path) {
  // cleanPath works on the text alone: from /srv/disks, "../a.img" becomes /srv/a.img, whether or
  // not that file exists and without following links. A relative path in a config file also starts
  // at the working directory, not at the config file's folder.
  return QDir::cleanPath(path.startsWith(u'/') ? path : QDir::currentPath() + u'/' + path);
}

// The choices a config file makes; unset ones are left to the defaults.
struct ConfigValues {
  std::optional<QString> port;
  std::optional<qint32> baudRate;
  std::array<std::optional<QString>, kDriveSlots> drives;
  // Three states: yes, no and not mentioned. An explicit no must stay apart from unset, as
  // ServeOptions leaves only the unset ones to the remembered state.
  std::array<std::optional<bool>, kDriveSlots> protect;
  std::optional<QString> state;
  std::optional<bool> trace;
  std::optional<web::ListenAddress> listen;
  std::optional<QString> tokenFile;
  std::optional<QString> images;
};

QString BadListen(const QString& text) {
  return QStringLiteral("listen address '%1' is not [ADDR:]PORT (ADDR 127.0.0.1 by default, an IPv4 "
                        "address, [an IPv6 one] or localhost; PORT 1 to 65535)")
      .arg(text);
}

// Reads `key = value` lines; '#' and ';' start comment lines, and a value may
// be put in double quotes to keep spaces at its ends. An empty value leaves
// the key unset. A failure's reason is the one line that says what is wrong.
Status ReadConfig(const QString& path, ConfigValues* values) {
  // The path is tested before it is opened because opening a named pipe for reading would wait for
  // a writer. Links are followed, so one to a regular file passes and a dangling one counts as no
  // such file.
  const QFileInfo info(path);
  if (!info.exists())
    return Status::Failure(QStringLiteral("cannot read config file %1: no such file").arg(path));
  if (!info.isFile())
    return Status::Failure(QStringLiteral("config file %1 is not a regular file").arg(path));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return Status::Failure(QStringLiteral("cannot read config file %1: %2").arg(path, file.errorString()));
  // One byte over the limit is asked for: a file of 65536 bytes passes, while a larger one shows
  // itself by the 65537th without being read whole.
  const QByteArray bytes = file.read(kMaxConfigBytes + 1);
  if (bytes.size() > kMaxConfigBytes)
    return Status::Failure(
        QStringLiteral("config file %1 is larger than %2 bytes").arg(path, QString::number(kMaxConfigBytes)));
  QStringDecoder utf8(QStringDecoder::Utf8);
  // The decoder returns a lazy object and decodes only on conversion to QString. With auto here,
  // hasError below would be asked before anything was decoded.
  const QString text = utf8(bytes);
  if (utf8.hasError()) return Status::Failure(QStringLiteral("config file %1 is not UTF-8 text").arg(path));
  // A path is cut at a NUL on its way to the system, and would name another
  // file than the one written.
  if (text.contains(QChar(u'\0')))
    return Status::Failure(QStringLiteral("config file %1 holds a NUL character").arg(path));

  QHash<QString, int> seenAt;
  const QStringList lines = text.split(u'\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    // Gives reasons such as "serve.conf:3: expected key = value"; it holds lineNo by reference, so
    // it is of use only within this turn of the loop.
    const auto fail = [&](const QString& what) {
      // In one step: a "%1" in the path or the line is text, not a place.
      return Status::Failure(QStringLiteral("%1:%2: %3").arg(path, QString::number(lineNo), what));
    };
    const QString line = lines[i].trimmed();
    // Comments are whole lines only: in "port = ttyUSB0 # left" the '#' and what follows belong to
    // the value.
    if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';')) continue;
    if (line.startsWith(u'['))
      return fail(QStringLiteral("sections are not used; write key = value lines"));
    // The first '=' divides the line, so a value may hold more of them: "drive0 = a=b.img" names
    // the file a=b.img.
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0) return fail(QStringLiteral("expected key = value"));
    const QString key = line.left(eq).trimmed();
    QString value = line.mid(eq + 1).trimmed();
    // The size test keeps a lone quote mark from counting as both the opening and the closing one.
    // Only the outer pair goes; there are no escapes, and "" becomes an empty value.
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
      value = value.mid(1, value.size() - 2);

    std::optional<int> drive;
    std::optional<int> protect;
    // Every key with this prefix is taken for a drive key, so a new key that begins with drive or
    // protect must be tested before these branches.
    if (key.startsWith(QStringLiteral("drive"))) {
      drive = DriveNumber(key.mid(5));
      if (!drive) return fail(QStringLiteral("unknown key '%1' (drives are drive0 to drive15)").arg(key));
    } else if (key.startsWith(QStringLiteral("protect"))) {
      protect = DriveNumber(key.mid(7));
      if (!protect) return fail(QStringLiteral("unknown key '%1' (protect0 to protect15)").arg(key));
    } else if (key != u"port" && key != u"baud" && key != u"trace" && key != u"listen" &&
               key != u"token_file" && key != u"images" && key != u"state") {
      return fail(QStringLiteral("unknown key '%1' (keys: port, baud, drive0 to drive15, protect0 "
                                 "to protect15, trace, listen, token_file, images, state)")
                      .arg(key));
    }
    // drive1 and drive01 are one key.
    const QString canonical = drive     ? QStringLiteral("drive%1").arg(*drive)
                              : protect ? QStringLiteral("protect%1").arg(*protect)
                                        : key;
    // Tested before an empty value is skipped, so "port =" followed by "port = ttyUSB0" is refused
    // too. The message shows the key as spelled on this line.
    if (const auto before = seenAt.constFind(canonical); before != seenAt.constEnd())
      return fail(QStringLiteral("'%1' is set again (first on line %2)").arg(key, QString::number(*before)));
    seenAt.insert(canonical, lineNo);
    if (value.isEmpty()) continue;

    if (drive) {
      values->drives[static_cast<std::size_t>(*drive)] = value;
    } else if (protect) {
      auto& on = values->protect[static_cast<std::size_t>(*protect)];
      on = Switch(value);
      if (!on) return fail(QStringLiteral("%1 is '%2'; write yes or no").arg(key, value));
    } else if (key == u"state") {
      values->state = value;
    } else if (key == u"port") {
      values->port = value;
    } else if (key == u"baud") {
      values->baudRate = RateOf(value);
      if (!values->baudRate) return fail(BadRate(value));
    } else if (key == u"listen") {
      const Result<web::ListenAddress> parsed = web::ParseListen(value);
      if (!parsed.ok()) return fail(BadListen(value));
      values->listen = *parsed;
    } else if (key == u"token_file") {
      values->tokenFile = value;
    } else if (key == u"images") {
      values->images = value;
    } else {
      // What is left here is trace, since the key test above let nothing else through. A key added
      // to that test needs a branch of its own, or its value would be read as trace's.
      values->trace = Switch(value);
      if (!values->trace) return fail(QStringLiteral("trace is '%1'; write yes or no").arg(value));
    }
  }
  return {};
}

// The first arg call fills %1 with the rates and the second %2 with the default; the chain works
// as the rates hold no '%'. The options are described here by hand, so a change to the parser's
// options needs one here as well.
QString HelpText() {
  return QStringLiteral(
             "Usage: dorvane-serve --port NAME|PATH [--baud RATE] [--drive N=PATH]... [--protect N]...\n"
             "                     [--state FILE] [--trace]\n"
             "  or:  dorvane-serve --config FILE [options]\n"
             "  or:  dorvane-serve [options] --listen [ADDR:]PORT --images DIR [--token-file FILE]\n"
             "Serves a floppy disk controller board's drives from disk-image files over a\n"
             "serial line, without a window.\n"
             "\n"
             "Options:\n"
             "  -p, --port NAME|PATH  the serial port: a name below /dev (ttyUSB0, pts/3)\n"
             "                        or an absolute path (/dev/serial/by-id/usb-FTDI_...)\n"
             "  -b, --baud RATE       one of %1;\n"
             "                        default %2\n"
             "  -d, --drive N=PATH    load the existing image file PATH into drive N, 0 to 15;\n"
             "                        once per drive\n"
             "  -c, --config FILE     read port, baud, drive0 ... drive15, protect0 ...\n"
             "                        protect15, state, trace, listen, images and\n"
             "                        token_file from FILE, lines of\n"
             "                        key = value; the command line overrides it\n"
             "  -w, --protect N       write-protect drive N: the board's writes to it are\n"
             "                        refused; once per drive\n"
             "  -s, --state FILE      remember in FILE the drives loaded, unloaded,\n"
             "                        protected and swapped from the web page, and load\n"
             "                        them again at start\n"
             "  -t, --trace           print one line per block served or dropped on stdout\n"
             "  -l, --listen [ADDR:]PORT\n"
             "                        serve the web page and its API on ADDR (127.0.0.1\n"
             "                        by default) and PORT; off unless given\n"
             "  -i, --images DIR      the images folder the web page lists, loads from and\n"
             "                        stores into; needed with --listen\n"
             "  -k, --token-file FILE the web API's access token: the first line of FILE,\n"
             "                        at least 16 characters; needed on any address but\n"
             "                        loopback\n"
             "  -h, --help            show this help and exit\n"
             "  -v, --version         show the version and exit\n"
             "\n"
             "A port that is not there yet, or that is lost, is tried again every second.\n"
             "An image file that may not be written is loaded write-protected.\n"
             "SIGTERM, SIGINT and SIGHUP finish the exchange in progress, close the images\n"
             "and the port, and stop.\n"
             "\n"
             "Exit status: 0 stopped by a signal; 1 an image could not be opened;\n"
             "2 bad arguments or a bad config file, or the web page could not start.\n")
      .arg(RateList())
      .arg(BaudRateForIndex(0));
}

Status Refuse(const QString& line) { return Status::Failure(kProgram + QStringLiteral(": ") + line); }

}  // namespace

Result<ServeRequest> ParseServeOptions(const QStringList& arguments) {
  QCommandLineParser parser;
  // The help text is written out below; the parser only reads.
  const auto valued = [](const char* shortName, const char* longName) {
    // A value name that is not empty is what makes Qt expect a value. The long name comes last,
    // which the check for repeated options relies on when it names one.
    return QCommandLineOption(QStringList{QString::fromLatin1(shortName), QString::fromLatin1(longName)},
                              QString(), QStringLiteral("value"));
  };
  const auto flag = [](const char* shortName, const char* longName) {
    return QCommandLineOption(QStringList{QString::fromLatin1(shortName), QString::fromLatin1(longName)});
  };
  const QCommandLineOption port = valued("p", "port");
  const QCommandLineOption baud = valued("b", "baud");
  const QCommandLineOption drive = valued("d", "drive");
  const QCommandLineOption config = valued("c", "config");
  const QCommandLineOption trace = flag("t", "trace");
  const QCommandLineOption listen = valued("l", "listen");
  const QCommandLineOption images = valued("i", "images");
  const QCommandLineOption tokenFile = valued("k", "token-file");
  const QCommandLineOption protect = valued("w", "protect");
  const QCommandLineOption state = valued("s", "state");
  const QCommandLineOption help = flag("h", "help");
  const QCommandLineOption version = flag("v", "version");
  parser.addOptions({port, baud, drive, config, trace, listen, images, tokenFile, protect, state, help, version});

  if (!parser.parse(arguments)) {
    QString why = parser.errorText();
    if (why.endsWith(u'.')) why.chop(1);
    if (!why.isEmpty()) why[0] = why[0].toLower();
    return Refuse(why + QStringLiteral(" (see --help)"));
  }
  if (!parser.positionalArguments().isEmpty())
    return Refuse(QStringLiteral("unexpected argument '%1' (see --help)")
                      .arg(parser.positionalArguments().constFirst()));
  // Answered before the config file is read and the required options are checked, so --help works
  // without a port or with a broken config file. An unknown option or a stray argument is still
  // refused first.
  if (parser.isSet(help))
    return ServeRequest{.action = ServeRequest::Action::kShowHelp, .options = {}, .text = HelpText()};
  if (parser.isSet(version))
    return ServeRequest{.action = ServeRequest::Action::kShowVersion,
                        .options = {},
                        .text = kProgram + QStringLiteral(" " DORVANE_VERSION "\n")};
  // value() would return the last one given and drop the others in silence. --drive and --protect
  // may repeat and have their own check per drive; a repeated flag changes nothing.
  for (const QCommandLineOption* once : {&port, &baud, &config, &listen, &images, &tokenFile, &state})
    if (parser.values(*once).size() > 1)
      return Refuse(QStringLiteral("--%1 is given more than once").arg(once->names().constLast()));

  ServeOptions options;
  options.baudRate = BaudRateForIndex(0);
  // The whole file must be valid, even where the command line goes on to override it: a bad baud
  // line refuses the start although --baud is given.
  if (parser.isSet(config)) {
    options.configFile = parser.value(config);
    ConfigValues file;
    if (const Status read = ReadConfig(options.configFile, &file); !read.ok())
      return Refuse(QString::fromStdString(read.error()));
    if (file.port) options.port = *file.port;
    if (file.baudRate) options.baudRate = *file.baudRate;
    if (file.trace) options.trace = *file.trace;
    options.listen = file.listen;
    if (file.tokenFile) options.tokenFile = AbsolutePath(*file.tokenFile);
    if (file.images) options.imagesDir = AbsolutePath(*file.images);
    for (int d = 0; d < kDriveSlots; ++d)
      if (const auto& path = file.drives[static_cast<std::size_t>(d)])
        options.drives[static_cast<std::size_t>(d)] = AbsolutePath(*path);
    options.protect = file.protect;
    if (file.state) options.stateFile = AbsolutePath(*file.state);
  }

  if (parser.isSet(port)) options.port = parser.value(port);
  if (parser.isSet(baud)) {
    const std::optional<qint32> rate = RateOf(parser.value(baud));
    if (!rate) return Refuse(QStringLiteral("--baud: ") + BadRate(parser.value(baud)));
    options.baudRate = *rate;
  }
  // The flag can only turn tracing on; trace = yes in the file has no counterpart here that turns
  // it off.
  if (parser.isSet(trace)) options.trace = true;
  if (parser.isSet(listen)) {
    const Result<web::ListenAddress> parsed = web::ParseListen(parser.value(listen));
    if (!parsed.ok()) return Refuse(QStringLiteral("--listen: ") + BadListen(parser.value(listen)));
    options.listen = *parsed;
  }
  if (parser.isSet(images)) options.imagesDir = AbsolutePath(parser.value(images));
  if (parser.isSet(tokenFile)) options.tokenFile = AbsolutePath(parser.value(tokenFile));
  if (parser.isSet(state)) options.stateFile = AbsolutePath(parser.value(state));
  // Kept apart from options.protect, which may already hold the file's values: overriding those is
  // allowed, naming a drive twice on the command line is not.
  std::array<bool, kDriveSlots> protectGiven{};
  for (const QString& value : parser.values(protect)) {
    const std::optional<int> d = DriveNumber(value);
    if (!d) return Refuse(QStringLiteral("--protect: drive '%1' is not 0 to 15").arg(value));
    const auto slot = static_cast<std::size_t>(*d);
    if (protectGiven[slot]) return Refuse(QStringLiteral("--protect: drive %1 is given more than once").arg(*d));
    protectGiven[slot] = true;
    options.protect[slot] = true;
  }

  std::array<bool, kDriveSlots> onCommandLine{};
  for (const QString& value : parser.values(drive)) {
    // Divides at the first '=', so "1=a=b.img" gives drive 1 and the path a=b.img. An empty path
    // is refused, so the command line can replace a drive's image from the file but not take it
    // away.
    const qsizetype eq = value.indexOf(u'=');
    if (eq < 0 || eq + 1 == value.size())
      return Refuse(QStringLiteral("--drive '%1': expected N=PATH with N a drive 0 to 15").arg(value));
    const QString number = value.left(eq);
    const std::optional<int> d = DriveNumber(number);
    if (!d) return Refuse(QStringLiteral("--drive '%1': drive '%2' is not 0 to 15").arg(value, number));
    const auto slot = static_cast<std::size_t>(*d);
    // One image per drive: a second would silently replace the first.
    if (onCommandLine[slot]) return Refuse(QStringLiteral("--drive: drive %1 is given more than once").arg(*d));
    onCommandLine[slot] = true;
    options.drives[slot] = AbsolutePath(value.mid(eq + 1));
  }

  if (options.port.isEmpty())
    return Refuse(QStringLiteral("no port given: --port NAME|PATH, or port = in the config file"));
  // Both rules hold only with listen set; a token file or images folder without it is accepted.
  // Only the presence of the paths is tested here: neither is opened.
  if (options.listen) {
    // Beyond this machine, nobody may change disks without the token.
    if (!options.listen->address.isLoopback() && options.tokenFile.isEmpty())
      return Refuse(QStringLiteral("listening on %1 needs an access token: --token-file FILE, or "
                                   "token_file = in the config file (only loopback goes without)")
                        .arg(options.listen->address.toString()));
    if (options.imagesDir.isEmpty())
      return Refuse(QStringLiteral("the web page needs its images folder: --images DIR, or images = "
                                   "in the config file"));
  }

  return ServeRequest{.action = ServeRequest::Action::kServe, .options = std::move(options), .text = {}};
}

}  // namespace dorvane
