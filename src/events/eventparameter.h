#ifndef KELZO_EVENTPARAMETER_H
#define KELZO_EVENTPARAMETER_H

#include "sharedtext.h"

#include <QMap>
#include <QString>
#include <QStringView>
#include <QVector>

#include <new>
#include <utility>

/// One name/value parameter of a recorded event.
struct EventParameter
{
    QString Name;
    QString Value;
};
Q_DECLARE_TYPEINFO(EventParameter, Q_MOVABLE_TYPE);

/**
 * The parameters of one event, in ascending order of name, read-only once recorded.
 *
 * A map that the host still holds a copy of is kept as that shared copy: one reference count, no
 * allocation, and the host's map already has the order wanted. A map handed over for this call
 * alone would keep its tree nodes (50 to 100 bytes per entry) for as long as the event is held, so
 * its texts are kept in one compact array instead, one word each.
 */
class EventParameterList
{
public:
    EventParameterList() = default;
    explicit EventParameterList(QMap<QString, QString> &&parameters)
    {
        if (parameters.isEmpty())
            return;
        if (!parameters.isDetached()) {
            m_shared = std::move(parameters);
            return;
        }
        m_compact = Compact::make(parameters);
    }
    EventParameterList(const EventParameterList &) = delete;
    EventParameterList &operator=(const EventParameterList &) = delete;
    EventParameterList(EventParameterList &&other) noexcept
        : m_shared(std::move(other.m_shared)), m_compact(std::exchange(other.m_compact, nullptr))
    {
    }
    EventParameterList &operator=(EventParameterList &&other) noexcept
    {
        m_shared.swap(other.m_shared);
        std::swap(m_compact, other.m_compact);
        return *this;
    }
    ~EventParameterList() { Compact::release(m_compact); }

    int size() const { return m_compact ? m_compact->count : int(m_shared.size()); }
    bool isEmpty() const { return size() == 0; }

    /// Calls `visit(name, value)` with two QStringViews for every parameter, in order.
    template<typename Visit>
    void forEach(Visit &&visit) const
    {
        if (m_compact) {
            for (int i = 0; i < m_compact->count; ++i)
                visit(m_compact->items()[i].name.view(), m_compact->items()[i].value.view());
            return;
        }
        for (auto it = m_shared.cbegin(), end = m_shared.cend(); it != end; ++it)
            visit(QStringView(it.key()), QStringView(it.value()));
    }

    /// The parameters as strings sharing the recorded ones.
    QVector<EventParameter> toVector() const
    {
        QVector<EventParameter> parameters;
        parameters.reserve(size());
        if (m_compact) {
            for (int i = 0; i < m_compact->count; ++i)
                parameters.append(EventParameter{m_compact->items()[i].name.toString(),
                                                 m_compact->items()[i].value.toString()});
        } else {
            for (auto it = m_shared.cbegin(), end = m_shared.cend(); it != end; ++it)
                parameters.append(EventParameter{it.key(), it.value()});
        }
        return parameters;
    }

private:
    struct Item
    {
        SharedText name;
        SharedText value;
    };

    // A count followed by the parameters, in one allocation; eight bytes of header keep the
    // parameters that follow aligned.
    struct alignas(8) Compact
    {
        int count;
        Item *items() { return reinterpret_cast<Item *>(this + 1); }
        const Item *items() const { return reinterpret_cast<const Item *>(this + 1); }

        static Compact *make(QMap<QString, QString> &parameters)
        {
            static_assert(sizeof(Compact) % alignof(Item) == 0, "items follow the header");
            const int count = int(parameters.size());
            void *memory = ::operator new(sizeof(Compact) + sizeof(Item) * size_t(count));
            Compact *compact = new (memory) Compact{0};
            Item *items = compact->items();
            // The map is this call's alone (detached): its values are moved out; its keys are
            // const, so they are shared.
            for (auto it = parameters.begin(), end = parameters.end(); it != end; ++it) {
                new (items + compact->count) Item{SharedText(it.key()), SharedText(std::move(it.value()))};
                ++compact->count;
            }
            return compact;
        }

        static void release(Compact *compact)
        {
            if (!compact)
                return;
            for (int i = 0; i < compact->count; ++i)
                compact->items()[i].~Item();
            compact->~Compact();
            ::operator delete(compact);
        }
    };
    QMap<QString, QString> m_shared;
    Compact *m_compact = nullptr;
};

#endif
