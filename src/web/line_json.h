// GET /api/line: the line's counters since the port opened, the hints that
// follow from them and the adapter, as JSON.
#pragma once

#include <QJsonObject>

#include "serial_port/adapter_info.h"
#include "serving/line_report.h"

namespace dorvane::web {

[[nodiscard]] QJsonObject LineJson(const LineReport& report, const AdapterInfo& adapter);

}  // namespace dorvane::web
