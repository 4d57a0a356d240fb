/*
 * Stands in for the command server's display, keeping each indicator update in memory so that a
 * test can compare them afterwards.
 */
#pragma once

#include <vector>

#include "drive_service/command_server.h"

namespace dorvane::testing {

struct Indication {
  int drive, headLoad, track;
  bool operator==(const Indication&) const = default;
};

// Records what the server shows, in order.
class RecordingDisplay : public ServerDisplay {
 public:
  void UpdateIndicators(int drive, int headLoad, int track) override {
    indications.push_back({drive, headLoad, track});
  }
  // Only counts the call: it looks at no port and adds nothing to the indications.
  void ReportPendingPortError() override { ++portErrorChecks; }

  std::vector<Indication> indications;
  int portErrorChecks = 0;
};

}  // namespace dorvane::testing
