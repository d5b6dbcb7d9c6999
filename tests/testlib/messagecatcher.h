#ifndef KELZO_TEST_MESSAGECATCHER_H
#define KELZO_TEST_MESSAGECATCHER_H

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

/// Collects every message Qt or the agent emits, from any thread, while it lives; the handler it
/// replaces (Qt Test's own) still gets them. One at a time.
///
/// Given filter rules ("kelzo.delivery.warning=true"), it also switches those categories on while
/// it lives: the agent's own categories are off until a host asks for them.
class MessageCatcher
{
public:
    explicit MessageCatcher(const QString &filterRules = QString())
        : rulesSet(!filterRules.isEmpty())
    {
        if (rulesSet)
            QLoggingCategory::setFilterRules(filterRules);
        instance = this;
        previous = qInstallMessageHandler(&MessageCatcher::handle);
    }
    ~MessageCatcher()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
        if (rulesSet)
            QLoggingCategory::setFilterRules(QString());
    }
    MessageCatcher(const MessageCatcher &) = delete;
    MessageCatcher &operator=(const MessageCatcher &) = delete;

    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return caught;
    }

    /// The messages of one category ("kelzo.delivery"), in the order they came.
    QStringList messages(const QString &category) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList inCategory;
        for (int i = 0; i < caught.size(); ++i) {
            if (categories.at(i) == category)
                inCategory.append(caught.at(i));
        }
        return inCategory;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(instance->mutex);
            instance->caught.append(message);
            instance->categories.append(QString::fromLatin1(context.category ? context.category : ""));
        }
        if (instance->previous)
            instance->previous(type, context, message);
    }

    static inline MessageCatcher *instance = nullptr;
    const bool rulesSet;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QStringList caught;     ///< guarded by mutex
    QStringList categories; ///< guarded by mutex: the category of each of caught
};

/// One failed post as the delivery reports it ("kelzo.delivery" warnings): "<flow>: post to <url>
/// failed (<why>); <what stays>".
struct PostFailure
{
    QString flow;   ///< "current events" or "stored batch <id>"
    QString url;
    QString why;    ///< what ended the post: "no answer within 700 ms", "HTTP status 503", ...
    QString stays;  ///< "2 events stay undelivered", "it stays stored"
};

/// The post failures among @p messages, in order; other messages are left out.
inline QList<PostFailure> postFailures(const QStringList &messages)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(current events|stored batch \\d+): post to (\\S+) failed \\((.*)\\); (.*)$"));
    QList<PostFailure> failures;
    for (const QString &message : messages) {
        const QRegularExpressionMatch match = pattern.match(message);
        if (match.hasMatch())
            failures.append({match.captured(1), match.captured(2), match.captured(3), match.captured(4)});
    }
    return failures;
}

/// The limit a post that timed out names ("no answer within 700 ms": 700); -1 for any other failure.
inline int timedOutAfter(const QString &why)
{
    static const QRegularExpression pattern(QStringLiteral("^no answer within (\\d+) ms$"));
    const QRegularExpressionMatch match = pattern.match(why);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

#endif
