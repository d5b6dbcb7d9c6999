#ifndef KELZO_COLLECTOR_SHUTDOWNSIGNALWATCHER_H
#define KELZO_COLLECTOR_SHUTDOWNSIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

/**
 * Turns SIGINT and SIGTERM into a signal on the event loop. A signal handler may do almost
 * nothing, so it only writes one byte to a pipe that a socket notifier watches (the self-pipe
 * trick); the quit then happens in ordinary code, with buffers flushed and sockets closed.
 */
class ShutdownSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ShutdownSignalWatcher(QObject *parent = nullptr);
    ~ShutdownSignalWatcher() override;

    /// False when the handlers could not be installed (the process then stops the default way).
    bool isWatching() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void shutdownRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};

#endif
