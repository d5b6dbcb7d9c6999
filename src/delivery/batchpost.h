#ifndef KELZO_BATCHPOST_H
#define KELZO_BATCHPOST_H

#include <QString>

#include <atomic>

/**
 * Posts one batch text to postUrl as an HTTP POST with "application/json" and waits, on the
 * calling thread, until the exchange has ended or timeoutMsecs have passed (0 or less: no limit).
 *
 * Returns true exactly when the endpoint answered with status 200 within the time limit. The
 * response body is never read, redirections are not followed and TLS certificate errors are not
 * ignored. Works on any thread, also one that runs no event loop of its own: the wait is a local
 * event loop that dispatches the calling thread's events until the reply ends. Nothing persists
 * between calls. When `cancelled` is given and becomes true, a post under way is aborted within
 * about 50 ms and counts as not accepted. When the batch is not accepted and `failure` is given,
 * it is set to why, for diagnostics: the status the endpoint answered, or the network error.
 * `answeredStatus`, when given, is set to the endpoint's status (0: no answer).
 */
bool postBatchText(const QString &postUrl, const QString &userAgent, const QString &batch, int timeoutMsecs,
                   const std::atomic<bool> *cancelled = nullptr, QString *failure = nullptr,
                   int *answeredStatus = nullptr);

#endif
