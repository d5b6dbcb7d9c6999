#ifndef KELZO_TEST_JOURNALTRIAL_H
#define KELZO_TEST_JOURNALTRIAL_H

// One trial of the journal's promise with real processes: a host records on several threads with
// its journal on and ends as the trial says (killed at a random moment, a crash of its own); a
// second host in the same folder then starts a session, which recovers the journal and posts it.
// Every event whose recording call had returned must reach the counting server exactly once, or
// be held in the store for a later session start.

#include "childprocess.h"
#include "testhttpserver.h"

#include "kelzodatabase.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <QDir>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

struct JournalTrial
{
    qint64 returned = 0;   ///< recording calls that had returned when the host ended
    int lost = 0;          ///< of those, events that never arrived
    int duplicates = 0;    ///< events that arrived more than once, but for those below
    /// Events that arrived twice because the kill fell between the endpoint's taking the host's
    /// last post and the host's learning of it: no client can tell that post from one that never
    /// arrived, so its events are sent again.
    int inFlightAtKill = 0;
    int arrived = 0;       ///< distinct events that arrived
    QString failure;       ///< why the trial could not be run, if it could not

    /// Adds the host's events held in the store in `dir`: stored, they go out at a later session
    /// start (a stored-batch pass waits up to 30 s for the claim of a host killed while taking it).
    static void countStoredEvents(const QString &dir, QHash<QString, int> *times)
    {
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir);
        const QMap<int, QString> rows = KelzoDatabase().readBatches();
        QDir::setCurrent(previous);
        for (const QString &text : rows) {
            const QJsonArray events =
                QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("Events")).toArray();
            for (const QJsonValue &event : events) {
                const QString value = event.toObject().value(QStringLiteral("EventValue")).toString();
                if (value.startsWith(QLatin1Char('t')))
                    ++(*times)[value];
            }
        }
    }

    /// The counts of the host's events (their EventValue "t<thread>-<n>") over every request.
    static QHash<QString, int> countEvents(const TestHttpServer &server, QSet<QString> *lastOfRecorder = nullptr)
    {
        QHash<QString, int> times;
        const QList<TestHttpServer::Request> requests = server.requests();
        int last = -1;
        for (int i = 0; i < requests.size(); ++i) {
            if (requests.at(i).header("User-Agent") == "recorder")
                last = i;
        }
        for (int i = 0; i < requests.size(); ++i) {
            const TestHttpServer::Request &request = requests.at(i);
            const QJsonArray events =
                QJsonDocument::fromJson(request.body).object().value(QStringLiteral("Events")).toArray();
            for (const QJsonValue &event : events) {
                const QString value = event.toObject().value(QStringLiteral("EventValue")).toString();
                if (value.startsWith(QLatin1Char('t')))
                    ++times[value];
                if (lastOfRecorder && i == last)
                    lastOfRecorder->insert(value);
            }
        }
        return times;
    }

    /// Waits until no process holds the lock of a journal in `dir`. The kernel lets go of a dead
    /// process's file lock only once its mappings are torn down, which may be a moment after its
    /// parent has seen it end (after a crash notably); the next session start in the field comes
    /// long after. False when a lock was still held after 20 s.
    static bool waitForJournalsFree(const QString &dir)
    {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            bool held = false;
            const QStringList names = QDir(dir).entryList({QStringLiteral("KelzoJournal-*.kzj")}, QDir::Files);
            for (const QString &name : names) {
                const int fd = ::open(QFile::encodeName(dir + QLatin1Char('/') + name).constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                held = held || ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                ::close(fd);
            }
            if (!held)
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    static void startHost(QProcess &process, const QString &host, const QString &dir, const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KELZO_JOURNAL"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir);
        startHostProgram(process, host, arguments);
    }

    /// Runs one trial in `dir` against `server`; `end` is "kill", "segv" or "abort".
    static JournalTrial run(const QString &host, const QString &dir, TestHttpServer &server, const QString &end,
                            int threads, int events, int maxKillDelayMsecs)
    {
        JournalTrial trial;
        const QString progressPath = dir + QStringLiteral("/progress");
        QProcess recorder;
        startHost(recorder, host, dir,
                  {QStringLiteral("record"), server.url(), QString::number(threads), QString::number(events),
                   progressPath, end == QStringLiteral("kill") ? QStringLiteral("wait") : end});
        if (!recorder.waitForStarted(30000)) {
            trial.failure = QStringLiteral("the recording host did not start");
            return trial;
        }
        if (end == QStringLiteral("kill")) {
            if (!recorder.waitForReadyRead(60000)) {
                trial.failure = QStringLiteral("the recording host did not start recording");
                return trial;
            }
            QThread::msleep(QRandomGenerator::global()->bounded(maxKillDelayMsecs + 1));
            recorder.kill();
        }
        if (!recorder.waitForFinished(60000)) {
            recorder.kill();
            recorder.waitForFinished(5000);
            trial.failure = QStringLiteral("the recording host did not end");
            return trial;
        }
        QFile progress(progressPath);
        if (!progress.open(QIODevice::ReadOnly)) {
            trial.failure = QStringLiteral("no progress file");
            return trial;
        }
        const QByteArray counts = progress.readAll();
        std::vector<qint64> done(size_t(threads), 0);
        std::memcpy(done.data(), counts.constData(), size_t(qMin<qsizetype>(counts.size(), threads * 8)));

        if (!waitForJournalsFree(dir)) {
            trial.failure = QStringLiteral("the dead host's journal stayed locked");
            return trial;
        }
        QProcess recoverer;
        startHost(recoverer, host, dir, {QStringLiteral("recover"), server.url()});
        if (!recoverer.waitForFinished(60000) || recoverer.exitCode() != 0) {
            recoverer.kill();
            recoverer.waitForFinished(5000);
            trial.failure = QStringLiteral("the recovering host failed: ") + QString::fromLocal8Bit(recoverer.readAllStandardError());
            return trial;
        }

        QSet<QString> lastPost;
        QHash<QString, int> times = countEvents(server, &lastPost);
        countStoredEvents(dir, &times);
        for (int t = 0; t < threads; ++t) {
            trial.returned += done[size_t(t)];
            for (qint64 n = 0; n < done[size_t(t)]; ++n) {
                if (!times.contains(QStringLiteral("t%1-%2").arg(t).arg(n)))
                    ++trial.lost;
            }
        }
        for (auto it = times.cbegin(); it != times.cend(); ++it) {
            ++trial.arrived;
            if (it.value() == 2 && lastPost.contains(it.key()))
                ++trial.inFlightAtKill;
            else if (it.value() > 1)
                ++trial.duplicates;
        }
        return trial;
    }
};

#endif
