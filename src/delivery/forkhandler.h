#ifndef KELZO_FORKHANDLER_H
#define KELZO_FORKHANDLER_H

/// Registers handlers that run around fork(): prepare in the forking thread before the fork, then
/// parent in the parent and child in the child (the child's only thread) after it. The handlers
/// belong to this library: they are dropped when it is unloaded. False where the platform has no
/// fork() or refused them.
bool addForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

#endif
