#ifndef KELZO_SYSTEMMODULES_H
#define KELZO_SYSTEMMODULES_H

/**
 * Keeps the Qt modules that the system platform's back-ends and the posts use (Qt Network; with
 * Qt 6 on Linux also Qt D-Bus) loaded for the rest of the process. A host need not link them itself: they
 * may have come into the process with this library alone, and they leave connections, global
 * objects and threads of their own behind, on the application object among others, which must not
 * point into unloaded code when a host unloads this library and lives on.
 */
void keepSystemModulesLoaded();

#endif
