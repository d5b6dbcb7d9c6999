#ifndef KELZO_DEMOHOST_H
#define KELZO_DEMOHOST_H

#include <QStringList>

/// The events one run of the demo host (examples/kelzo-demo) records, in order: one session with
/// an order, a page view, a search, an idle spell, an on-demand and a live video and an error.
inline const QStringList &demoEventNames()
{
    static const QStringList names{
        QStringLiteral("KZO_APP_SESSION_START"), QStringLiteral("DEMO_ORDER"),
        QStringLiteral("KZO_APP_PAGEVIEW"),      QStringLiteral("KZO_APP_SEARCH"),
        QStringLiteral("KZO_APP_IDLE_START"),    QStringLiteral("KZO_APP_IDLE_END"),
        QStringLiteral("KZO_APP_VIDEO_START"),   QStringLiteral("KZO_APP_VIDEO_STOP"),
        QStringLiteral("KZO_APP_VIDEO_START"),   QStringLiteral("KZO_APP_VIDEO_STOP"),
        QStringLiteral("KZO_APP_ERROR"),         QStringLiteral("KZO_APP_SESSION_END")};
    return names;
}

#endif
