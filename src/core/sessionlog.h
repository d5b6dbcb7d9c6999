#ifndef KELZO_SESSIONLOG_H
#define KELZO_SESSIONLOG_H

#include <QLoggingCategory>

// Diagnostics of session starts and ends, off at every level until the host switches them on
// (for example QT_LOGGING_RULES="kelzo.*=true"). Never a user id, an application key or any text
// the host recorded.

/// "kelzo.session": session starts and ends.
Q_DECLARE_LOGGING_CATEGORY(kelzoSession)

#endif
