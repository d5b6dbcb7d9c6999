/*
 * Reads the process-wide logger's count at each call; the status object holds none itself.
 */
#include "kelzodeliverystatus.h"

#include "kelzoagent_p.h"

#include <limits>

KelzoDeliveryStatus::KelzoDeliveryStatus() = default;
KelzoDeliveryStatus::~KelzoDeliveryStatus() = default;

int KelzoDeliveryStatus::undeliveredEvents() const
{
    const qint64 count = KelzoAgentPrivate::logger().undeliveredCount();
    // Clamped in 64 bits before narrowing: 3000000000 gives 2147483647, not a negative int.
    return int(qMin<qint64>(count, std::numeric_limits<int>::max()));
}
