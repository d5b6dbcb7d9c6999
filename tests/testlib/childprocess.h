#ifndef KELZO_CHILDPROCESS_H
#define KELZO_CHILDPROCESS_H

#include <QProcess>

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
