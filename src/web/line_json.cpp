/*
 * Turns a line report and the adapter's description into one JSON object for a client of the web
 * server. LineJson first collects the drives that have something to show, then the last failure,
 * the hints and the counters, and puts them together at the end. The small helpers settle how
 * single values are written, above all that a value nobody knows becomes null and not an empty
 * string or a zero. Nothing is kept between calls.
 */
#include "web/line_json.h"

#include <QJsonArray>

namespace dorvane::web {

namespace {

// QJsonValue takes no unsigned 64-bit number: without the cast the call would be ambiguous between
// its constructors.
QJsonValue Count(std::uint64_t n) { return QJsonValue(static_cast<qint64>(n)); }

// Parts of a millisecond are cut off, not rounded: 1999 microseconds become 1.
QJsonValue Ms(Clock::duration d) {
  return QJsonValue(static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

QJsonValue Text(const QString& s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

// Four lower-case digits, padded with zeros and without a prefix: 0x403 becomes "0403".
QJsonValue Hex(const std::optional<quint16>& v) {
  if (!v) return QJsonValue(QJsonValue::Null);
  return QStringLiteral("%1").arg(*v, 4, 16, QLatin1Char('0'));
}

QJsonObject AdapterJson(const AdapterInfo& a) {
  return QJsonObject{
      {QStringLiteral("text"), AdapterText(a)},
      {QStringLiteral("description"), Text(a.description)},
      {QStringLiteral("manufacturer"), Text(a.manufacturer)},
      {QStringLiteral("vendorId"), Hex(a.vendorId)},
      {QStringLiteral("productId"), Hex(a.productId)},
      {QStringLiteral("serialNumber"), Text(a.serialNumber)},
      {QStringLiteral("driver"), Text(a.driver)},
      {QStringLiteral("latencyTimerMs"), a.latencyTimerMs ? QJsonValue(*a.latencyTimerMs) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("latencyTimerAt1ms"),
       a.latencyTimerMs ? QJsonValue(*a.latencyTimerMs == 1) : QJsonValue(QJsonValue::Null)},
  };
}

}  // namespace

QJsonObject LineJson(const LineReport& r, const AdapterInfo& adapter) {
  const LineCounters& c = r.counters;
  const Clock::time_point now = Clock::now();
  QJsonArray drives;
  for (std::size_t d = 0; d < c.drives.size(); ++d) {
    // The place in c.drives is the drive number. As quiet drives are left out of the array, a
    // client must go by "drive" and not by the position: with counts for drives 0 and 5 alone,
    // drive 5 is the second entry.
    const DriveCounters& k = c.drives[d];
    // Only drives that the board has asked to write or read.
    if (k.reads + k.writes + k.badFrames + k.failedWrites + k.refusedWrites == 0) continue;
    drives.append(QJsonObject{
        {QStringLiteral("drive"), static_cast<int>(d)},
        {QStringLiteral("reads"), Count(k.reads)},
        {QStringLiteral("writes"), Count(k.writes)},
        {QStringLiteral("badFrames"), Count(k.badFrames)},
        {QStringLiteral("failedWrites"), Count(k.failedWrites)},
        {QStringLiteral("refusedWrites"), Count(k.refusedWrites)},
    });
  }
  QJsonValue failure(QJsonValue::Null);
  // Stays null until a write has failed, so a client can tell "no failure yet" from a failure with
  // an empty reason.
  if (c.lastWriteFailure)
    failure = QJsonObject{
        {QStringLiteral("drive"), c.lastWriteFailure->drive},
        {QStringLiteral("image"), Text(QString::fromUtf8(c.lastWriteFailure->image.view()))},
        {QStringLiteral("reason"), QString::fromUtf8(c.lastWriteFailure->reason.view())},
    };
  QJsonArray hints;
  for (const LineHint& h : LineHints(r)) hints.append(QString::fromStdString(h.text));
  const QJsonObject counters{
      {QStringLiteral("blocks"), QJsonObject{{QStringLiteral("READ"), Count(c.readBlocks)},
                                             {QStringLiteral("WRIT"), Count(c.writBlocks)},
                                             {QStringLiteral("STAT"), Count(c.statBlocks)}}},
      {QStringLiteral("badSums"), Count(c.badSums)},
      {QStringLiteral("unknownCommands"), Count(c.unknownCommands)},
      {QStringLiteral("partialBlocks"), Count(c.partialBlocks)},
      {QStringLiteral("badFrames"), Count(c.badFrames)},
      {QStringLiteral("failedWrites"), Count(c.failedWrites)},
      {QStringLiteral("refusedWrites"), Count(c.refusedWrites)},
      {QStringLiteral("bytesIn"), Count(c.bytesIn)},
      {QStringLiteral("bytesOut"), Count(c.bytesOut)},
      {QStringLiteral("lastGoodBlockAgoMs"),
       c.lastGoodBlock ? Ms(now - *c.lastGoodBlock) : QJsonValue(QJsonValue::Null)},
  };
  return QJsonObject{
      {QStringLiteral("port"), r.portName},
      {QStringLiteral("baud"), r.baudRate},
      {QStringLiteral("open"), r.portOpen},
      {QStringLiteral("sinceOpenMs"), r.portOpen ? Ms(r.sinceOpen) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("counters"), counters},
      {QStringLiteral("drives"), drives},
      {QStringLiteral("lastWriteFailure"), failure},
      {QStringLiteral("hints"), hints},
      {QStringLiteral("adapter"), AdapterJson(adapter)},
  };
}

}  // namespace dorvane::web
