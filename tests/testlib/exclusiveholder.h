#ifndef KELZO_TEST_EXCLUSIVEHOLDER_H
#define KELZO_TEST_EXCLUSIVEHOLDER_H

#include "testconnection.h"

#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Holds the file at a path exclusively through a connection of its own, on a thread of its own, as
// another process would: from start() until release(), or until holdMsecs have passed, whichever
// comes first.
class ExclusiveHolder
{
public:
    ExclusiveHolder(const QString &path, int holdMsecs) : path(path), holdMsecs(holdMsecs) {}
    ~ExclusiveHolder() { release(); }
    ExclusiveHolder(const ExclusiveHolder &) = delete;
    ExclusiveHolder &operator=(const ExclusiveHolder &) = delete;

    /// True once the lock is held.
    bool start()
    {
        thread = std::thread([this] { hold(); });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return state != State::Starting; });
        return state == State::Holding;
    }

    /// Lets go at once (if it still holds the file) and waits until it has.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            releaseWanted = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    enum class State { Starting, Holding, Failed };

    void hold()
    {
        TestConnection holder(path, TestConnection::ReadWrite);
        bool held = false;
        if (holder.open()) {
            QSqlQuery begin(holder.database());
            held = begin.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        }
        std::unique_lock<std::mutex> lock(mutex);
        state = held ? State::Holding : State::Failed;
        changed.notify_all();
        if (!held)
            return;
        changed.wait_for(lock, std::chrono::milliseconds(holdMsecs), [this] { return releaseWanted; });
        lock.unlock();
        QSqlQuery rollback(holder.database());
        rollback.exec(QStringLiteral("ROLLBACK"));
    }

    const QString path;
    const int holdMsecs;
    std::thread thread;
    std::mutex mutex; // guards the members below
    std::condition_variable changed;
    State state = State::Starting;
    bool releaseWanted = false;
};

#endif
