#ifndef KELZO_FORKGUARD_H
#define KELZO_FORKGUARD_H

class KelzoDelivery;

/**
 * What becomes of deliveries when the host calls fork().
 *
 * The child is a copy of the forking thread alone, with the memory of the whole parent: the events
 * the parent recorded, the flow locks its passes held, its poster, and every lock other threads
 * held at that moment. The events recorded before the fork are the parent's to deliver (it posts
 * or stores them): in the child they count as delivered without being posted. No lock or thread
 * of the parent's is waited for in the child: the locks are taken before the fork, so that no
 * other thread holds one when the child is made, and released in both processes after it; the
 * flow locks are free in the child and its poster pool has no poster. The child's own events are
 * delivered as any process's.
 *
 * Process-wide by nature, as fork handlers are. Lock: one, guarding the list of deliveries; it is
 * taken before everything a delivery holds, and held across the fork.
 */
class ForkGuard
{
public:
    ForkGuard() = delete;

    /// Lists a delivery for the fork handlers, from its construction ...
    static void watch(KelzoDelivery *delivery);
    /// ... to its destruction.
    static void unwatch(KelzoDelivery *delivery);

private:
    static void prepare();
    static void afterForkInParent();
    static void afterForkInChild();
};

#endif
