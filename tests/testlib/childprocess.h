#ifndef KELZO_CHILDPROCESS_H
#define KELZO_CHILDPROCESS_H

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

/// Starts @p program, a program of this build (a child host), in @p process. In a cross build the
/// tests run under a user-mode emulator, named with its arguments in KELZO_TEST_EMULATOR (separated
/// by spaces), which runs only the one program it was started with: a child host of the device's
/// processor is started under the same emulator, so that it runs as it would on the device.
inline void startHostProgram(QProcess &process, const QString &program, const QStringList &arguments)
{
    const QStringList emulator = qEnvironmentVariable("KELZO_TEST_EMULATOR").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (emulator.isEmpty()) {
        process.start(program, arguments);
        return;
    }
    process.start(emulator.first(), emulator.mid(1) + QStringList{program} + arguments);
}

/// Waits at most @p timeoutMsecs for one line of a child host's output, trimmed; empty when none
/// came in time or the host ended without one.
inline QByteArray readChildLine(QProcess &process, int timeoutMsecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine() && process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMsecs)
        process.waitForReadyRead(100);
    return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
}

/// Ends @p process if it still runs: asks it to stop (SIGTERM) and kills it when it has not ended
/// within @p timeoutMsecs, so that no child outlives the test that started it.
inline void endChildProcess(QProcess &process, int timeoutMsecs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(timeoutMsecs))
        process.kill();
    process.waitForFinished(timeoutMsecs);
}

#endif
