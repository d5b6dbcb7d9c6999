#ifndef KELZO_PROBESLOG_H
#define KELZO_PROBESLOG_H

#include <QLoggingCategory>

// Diagnostics of the probes, off at every level until the host switches them on (for example
// QT_LOGGING_RULES="kelzo.*=true"). Messages say which platform facts could not be had, never
// the facts themselves.

/// "kelzo.probes": device, operator, connection and position probes.
Q_DECLARE_LOGGING_CATEGORY(kelzoProbes)

#endif
