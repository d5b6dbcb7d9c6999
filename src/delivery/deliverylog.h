#ifndef KELZO_DELIVERYLOG_H
#define KELZO_DELIVERYLOG_H

#include <QLoggingCategory>

// Diagnostics of the delivery component, off at every level until the host switches them on (for
// example QT_LOGGING_RULES="kelzo.*=true"). Failures are warnings, what a pass did is debug. A
// message names addresses, statuses, counts and what SQLite said; never a user id, an event's
// texts or parameters, or batch text.

/// "kelzo.delivery": posts and delivery passes.
Q_DECLARE_LOGGING_CATEGORY(kelzoDelivery)

#endif
