#ifndef KELZO_WAITBUDGET_H
#define KELZO_WAITBUDGET_H

#include <QtGlobal>

/**
 * How long the SQLite steps of one flow may wait, all together, for a lock that another process
 * holds on the file or on the store's claim. Once a step has given up, every later step of the
 * flow fails at once, as when the store cannot open.
 */
class WaitBudget
{
public:
    explicit WaitBudget(int msecs = 5000) : leftMsecs(msecs) {}
    int remainingMsecs() const { return gaveUp ? 0 : int(qMax<qint64>(0, leftMsecs)); }
    bool exhausted() const { return gaveUp; }
    void spend(qint64 msecs) { leftMsecs -= msecs; }
    void giveUp() { gaveUp = true; }

private:
    qint64 leftMsecs;
    bool gaveUp = false;
};

#endif
