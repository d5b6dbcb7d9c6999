#ifndef KELZO_STORELOG_H
#define KELZO_STORELOG_H

#include <QLoggingCategory>

// Diagnostics of the offline store, off at every level until the host switches them on (for
// example QT_LOGGING_RULES="kelzo.*=true"). A message names the file, counts and what SQLite said;
// never a user id, an event's texts or parameters, or batch text.

/// "kelzo.store": the offline store.
Q_DECLARE_LOGGING_CATEGORY(kelzoStore)

#endif
