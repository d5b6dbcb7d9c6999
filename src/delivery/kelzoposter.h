#ifndef KELZO_KELZOPOSTER_H
#define KELZO_KELZOPOSTER_H

#include <QThread>

#include <atomic>

class KelzoDelivery;

/// A worker thread for one background delivery pass: the stored batches, then (optionally) the
/// undelivered events. It has no meta-object of its own.
class KelzoPoster : public QThread
{
public:
    KelzoPoster(KelzoDelivery *delivery, bool postCurrent);
    ~KelzoPoster() override;

    /// True once run() has returned; pairs with the worker's last write, so the object may then be
    /// waited for and deleted by another thread.
    bool passDone() const { return done.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    KelzoDelivery *delivery;
    bool postCurrent;
    std::atomic<bool> done{false};
};

#endif
