#include "deliverylog.h"

// A threshold of critical keeps debug, info and warning messages off by default; the agent sends
// no critical message through this category.
Q_LOGGING_CATEGORY(kelzoDelivery, "kelzo.delivery", QtCriticalMsg)
