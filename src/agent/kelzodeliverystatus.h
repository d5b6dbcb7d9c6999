#ifndef KELZODELIVERYSTATUS_H
#define KELZODELIVERYSTATUS_H

#include "kelzoagent_export.h"

#include <QObject>
#include <QString>

/**
 * @brief What became of each batch, for a host that wants to see it without logging.
 * @headerfile kelzodeliverystatus.h <KelzoAgent/kelzoagent.h>
 *
 * There is one object per process, from KelzoAgent::deliveryStatus() (in QML, the property
 * `KelzoAgent.deliveryStatus`). Each batch a post or a store handles is reported once by one of
 * the signals; the number of events recorded and not yet delivered is the property
 * undeliveredEvents. The `kelzo.*` logging categories are unaffected.
 *
 * @par Threads
 * The object lives on the thread of the application object (the thread that first asked for it,
 * if there was no application object yet). The batch signals are emitted on the thread that ran
 * the flow, most often one of the agent's worker threads: a receiver on another thread, with the
 * default connection type, has them delivered queued, in its own event loop; a direct connection
 * runs on the worker and must not block. undeliveredEventsChanged() is emitted on the object's own
 * thread, at most once per turn of its event loop however many events were recorded meanwhile.
 *
 * @par Example (C++)
 * @code{.cpp}
 * QObject::connect(KelzoAgent::deliveryStatus(), &KelzoDeliveryStatus::batchRefused, QCoreApplication::instance(),
 *                  [](int events, int status, const QString &reason) {
 *                      qWarning("%d analytics events not delivered (%d): %s", events, status, qPrintable(reason));
 *                  });
 * @endcode
 *
 * @par Example (QML)
 * @code{.qml}
 * import QtQml 2.15
 * import Kelzo.Agent 1.0
 *
 * QtObject {
 *     property int toSend: KelzoAgent.deliveryStatus.undeliveredEvents
 *     property Connections watch: Connections {
 *         target: KelzoAgent.deliveryStatus
 *         function onBatchRefused(events, status, reason) { console.warn(events, status, reason) }
 *     }
 * }
 * @endcode
 */
class KELZOAGENT_EXPORT KelzoDeliveryStatus : public QObject
{
    Q_OBJECT
    /** The events recorded and not yet delivered, those in a post under way and those in memory
     *  only included; events already in the offline store are not counted. */
    Q_PROPERTY(int undeliveredEvents READ undeliveredEvents NOTIFY undeliveredEventsChanged)

public:
    ~KelzoDeliveryStatus() override;

    /** @brief The events recorded and not yet delivered (at most INT_MAX); any thread may ask. */
    int undeliveredEvents() const;

Q_SIGNALS:
    /** @brief The endpoint answered 200: @p events events are delivered (-1: a stored batch whose
     *  events could not be counted). */
    void batchAccepted(int events);
    /** @brief A post was not accepted: the events stay undelivered, or the stored batch stored,
     *  for a later pass.
     *  @param events the batch's events (-1: not known).
     *  @param status the HTTP status the endpoint answered; 0 when there was no answer (network
     *  error, post time limit, the agent stopping).
     *  @param reason why, in words: "HTTP status 404", "no answer within 30000 ms", ... */
    void batchRefused(int events, int status, const QString &reason);
    /** @brief @p events events went into the offline store; they leave with a later pass. */
    void batchStored(int events);
    /** @brief The offline store did not take a batch (it could not be opened, as in a read-only
     *  working directory, or an insert failed): its events are kept in memory only and are lost
     *  when the process ends, unless a later post delivers them.
     *  @param events the events kept in memory only.
     *  @param reason why, in words: "the store could not be opened", ... */
    void batchSetAside(int events, const QString &reason);
    /** @brief The number of undelivered events changed. */
    void undeliveredEventsChanged();

private:
    /// \cond internal
    friend class KelzoAgent;
    friend class DeliveryStatusRelay;
    /// \endcond
    KelzoDeliveryStatus();
    Q_DISABLE_COPY(KelzoDeliveryStatus)
};

#endif
