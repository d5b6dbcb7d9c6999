/*
 * Carries a signal number as one byte through a process-wide pipe, from the handler to
 * readSignal(), which emits it on the event loop. The constructor opens the pipe before it
 * installs the handlers.
 */
#include "shutdownsignalwatcher.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Global, since a signal handler gets no object pointer; -1 means not open.
int signalPipe[2] = {-1, -1};

void forwardSignal(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    static_cast<void>(written); // nothing useful can be done about a full pipe in a handler
}

} // namespace
#endif

ShutdownSignalWatcher::ShutdownSignalWatcher(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::pipe(signalPipe) != 0)
        return;
    // Non-blocking, so that a full pipe cannot stall the handler.
    for (const int fd : signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignalWatcher::readSignal);
#endif
}

ShutdownSignalWatcher::~ShutdownSignalWatcher()
{
#ifdef Q_OS_UNIX
    // Default actions return before the pipe closes, so a late signal does not write to a closed
    // descriptor.
    if (m_notifier) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    for (int &fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

void ShutdownSignalWatcher::readSignal()
{
#ifdef Q_OS_UNIX
    unsigned char byte = 0;
    // Drains the pipe; once it is empty, the non-blocking read returns -1 and the loop ends.
    while (::read(signalPipe[0], &byte, 1) == 1)
        emit shutdownRequested(byte);
#endif
}
