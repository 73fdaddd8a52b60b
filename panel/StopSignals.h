// SIGTERM and SIGINT as a request to stop the panel. The signal handler only writes one
// byte into a pipe; the panel's event loop reads it and raises stopRequested, so the
// stop runs as ordinary code on the user-interface thread. A second signal, while the
// first is being handled, ends the program at once.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace ravonel::panel {

class StopSignals : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers; at most one object may exist at a time. Raises
    // std::runtime_error when the pipe or a handler cannot be set up.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // The exit status of a program ended by the second signal: 128 and its number.
    static int ImmediateExitStatus(int signal) { return 128 + signal; }

  signals:
    void stopRequested(int signal);

  private:
    void readPipe();
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The signal's name ("SIGTERM", "SIGINT") or its number.
const char* SignalName(int signal);

}  // namespace ravonel::panel
