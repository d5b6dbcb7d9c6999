#ifndef KELZO_EXITGUARD_H
#define KELZO_EXITGUARD_H

class PosterPool;

/**
 * What becomes of background passes when the application object is destroyed, the process exits
 * or the library is unloaded.
 *
 * Posters use Qt's network and SQL modules, which stop working when the application object is
 * destroyed, and Qt's global objects, which the process's exit handlers destroy. So every poster
 * pool is listed here while it lives, and its posters are stopped and joined by whichever comes
 * first: a Qt post routine when the application object is destroyed, or an exit handler (see
 * exithandler.h) at std::exit(), at the return from main() or when the library is unloaded
 * (dlclose() runs a library's exit handlers too).
 *
 * Process-wide by nature, as exit handlers are. Lock: one, guarding the list of pools and whether
 * the post routine is added; it is taken before a pool's own lock (the exit routines stop pools
 * under it) and never by a flow; the fork guard holds it across fork().
 */
class ExitGuard
{
public:
    ExitGuard() = delete;

    /// Lists a pool for the exit routines, from its construction ...
    static void watch(PosterPool *pool);
    /// ... to its destruction. With the last pool gone the guard leaves nothing registered with Qt
    /// (the post routine lives in this library, which may be unloaded while Qt lives on).
    static void unwatch(PosterPool *pool);

    /// Called before a poster starts: adds the post routine when there is an application object,
    /// and registers the exit handler (reregisterAfterQtGlobals()), so that no poster runs without
    /// both in place.
    static void beforePosterStarts();

    /**
     * Registers the exit handler again, so that at exit it runs before the Qt global objects
     * created so far are destroyed.
     *
     * Exit handlers run in the reverse order of their registration, and Qt creates most of its
     * global objects (those of its network and SQL modules among them) at their first use,
     * registering their destruction with the runtime at that moment. A handler registered before
     * a pass first used Qt runs only after those objects are gone, while the pass's poster may
     * still be using them. So the handler is registered before the first poster starts and again
     * after each flow, once the flow's first uses of Qt are behind it. Each registration runs once
     * at exit (the later runs find nothing left to stop). Qt's globals are created by the first
     * passes, so only the first 24 calls in the process's life register: a host that runs for
     * weeks does not grow the runtime's list of handlers.
     */
    static void reregisterAfterQtGlobals();

    /// True once the exit handler has run: from then on no pass starts and no post waits.
    static bool processEnding();

    /// Around fork() (see ForkGuard): the guard's lock is taken before the fork, so that no other
    /// thread holds it in the child, and released after it in both processes.
    static void prepareFork();
    static void afterFork();

private:
    static void stopAtApplicationExit();
    static void stopAtProcessEnd();
};

#endif
