#ifndef KELZO_KELZOPOSTER_H
#define KELZO_KELZOPOSTER_H

#include <QThread>

class KelzoLogger;

/// A worker thread for one background delivery pass: the stored batches, then (optionally) the
/// undelivered events. It has no meta-object of its own.
class KelzoPoster : public QThread
{
public:
    KelzoPoster(KelzoLogger *logger, bool postCurrent);
    ~KelzoPoster() override;

protected:
    void run() override;

private:
    KelzoLogger *logger;
    bool postCurrent;
};

#endif
