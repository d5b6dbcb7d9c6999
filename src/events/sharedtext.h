#ifndef KELZO_SHAREDTEXT_H
#define KELZO_SHAREDTEXT_H

#include "packedtext.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <utility>

/**
 * A recorded text: a QString's data kept by reference, read-only, in one machine word (two on
 * Qt 6 with 32-bit pointers).
 *
 * An undelivered event holds several of them for as long as it waits, so their size is what an
 * event costs. How the text fits its words depends on the Qt version's QString: PackedText has the
 * form, one header per Qt major version (qt5/, qt6/), picked by the build.
 *
 * Like a QString copy, it holds one reference to the data, so the host's string stays shared, and
 * a text made by QString::fromRawData() still points to the host's own memory.
 */
class SharedText
{
public:
    SharedText() noexcept = default;
    SharedText(const QString &text) { m_text.adopt(QString(text)); }       // NOLINT: stands for a QString
    SharedText(QString &&text) noexcept { m_text.adopt(std::move(text)); } // NOLINT: stands for a QString
    SharedText(const SharedText &other) : SharedText(other.toString()) {}
    SharedText(SharedText &&other) noexcept { swap(other); }
    SharedText &operator=(SharedText other) noexcept
    {
        swap(other);
        return *this;
    }
    ~SharedText() { m_text.drop(); }

    void swap(SharedText &other) noexcept { m_text.swap(other.m_text); }

    QString toString() const { return m_text.toString(); }
    QStringView view() const noexcept { return QStringView(data(), size()); }
    /// The text's units; never null, like QString::constData().
    const char16_t *data() const noexcept { return m_text.data(); }
    qsizetype size() const noexcept { return m_text.size(); }
    bool isEmpty() const noexcept { return size() == 0; }
    bool isNull() const noexcept { return m_text.isNull(); }

    friend bool operator==(const SharedText &a, const SharedText &b) noexcept { return a.view() == b.view(); }
    friend bool operator!=(const SharedText &a, const SharedText &b) noexcept { return !(a == b); }
    friend bool operator==(const SharedText &a, const QString &b) noexcept { return a.view() == QStringView(b); }
    friend bool operator!=(const SharedText &a, const QString &b) noexcept { return !(a == b); }

private:
    PackedText m_text;
};
Q_DECLARE_TYPEINFO(SharedText, Q_MOVABLE_TYPE);

static_assert(sizeof(SharedText) == PackedText::words * sizeof(void *), "a recorded text is as many words as its form says");

#endif
