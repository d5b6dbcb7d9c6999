#ifndef KELZO_TEST_MESSAGECATCHER_H
#define KELZO_TEST_MESSAGECATCHER_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

/// Collects every message Qt or the agent emits, from any thread, while it lives; the handler it
/// replaces (Qt Test's own) still gets them. One at a time.
class MessageCatcher
{
public:
    MessageCatcher()
    {
        instance = this;
        previous = qInstallMessageHandler(&MessageCatcher::handle);
    }
    ~MessageCatcher()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    MessageCatcher(const MessageCatcher &) = delete;
    MessageCatcher &operator=(const MessageCatcher &) = delete;

    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return caught;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(instance->mutex);
            instance->caught.append(message);
        }
        if (instance->previous)
            instance->previous(type, context, message);
    }

    static inline MessageCatcher *instance = nullptr;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QStringList caught;
};

#endif
