#ifndef KELZO_EXITHANDLER_H
#define KELZO_EXITHANDLER_H

/// Registers handler to run at process exit (std::exit() or the return from main()), or when the
/// library that holds it is unloaded, whichever comes first. Handlers registered later run first;
/// each registration runs once. False when the runtime refused it.
bool addExitHandler(void (*handler)());

#endif
