// SIGTERM, SIGINT and SIGHUP as a Qt signal, so that a program stops through
// its own orderly path (images synced and closed, settings saved) instead of
// ending inside a signal handler. The handler only writes a byte to a pipe.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace dorvane {

class StopSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; one instance per program.
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;

 signals:
  // Once per signal received, with its number.
  void stopRequested(int signal);

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace dorvane
