#ifndef KELZO_KEEPLOADED_H
#define KELZO_KEEPLOADED_H

/// Keeps the shared library that holds `address` loaded until the process ends, whoever unloads
/// the library that loaded it. Does nothing where it cannot tell the library.
void keepLoadedForTheProcess(const void *address);

#endif
