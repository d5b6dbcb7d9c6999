#ifndef KELZO_KELZOPOSTER_H
#define KELZO_KELZOPOSTER_H

#include <QThread>

class PosterPool;

/// The worker thread of a PosterPool: it runs the pool's pending passes until none is left. It has
/// no meta-object of its own.
class KelzoPoster : public QThread
{
public:
    explicit KelzoPoster(PosterPool *pool);
    ~KelzoPoster() override;

protected:
    void run() override;

private:
    PosterPool *pool;
};

#endif
