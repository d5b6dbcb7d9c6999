#ifndef KELZO_SHAREDTEXT_H
#define KELZO_SHAREDTEXT_H

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <new>
#include <utility>

/**
 * A recorded text: a QString's data kept by reference, read-only, in one machine word.
 *
 * An undelivered event holds several of them for as long as it waits, so their size is what an
 * event costs. On Qt 5 a QString is already one pointer. A Qt 6 QString is three words (its data
 * header, a pointer into the data and the size); here the header pointer and the size share one
 * word, and the data pointer is found again from the header. A text that does not fit that form
 * (data not at the start of its allocation, 65,536 units or more, an address beyond 48 bits) is
 * kept as a QString of its own on the heap instead: same text, one allocation more.
 *
 * Like a QString copy, it holds one reference to the data, so the host's string stays shared, and
 * a text made by QString::fromRawData() still points to the host's own memory.
 */
class SharedText
{
public:
    SharedText() noexcept = default;
    SharedText(const QString &text) { adopt(QString(text)); }         // NOLINT: stands for a QString
    SharedText(QString &&text) noexcept { adopt(std::move(text)); }   // NOLINT: stands for a QString
    SharedText(const SharedText &other) : SharedText(other.toString()) {}
    SharedText(SharedText &&other) noexcept { swap(other); }
    SharedText &operator=(SharedText other) noexcept
    {
        swap(other);
        return *this;
    }
    ~SharedText() { drop(); }

    void swap(SharedText &other) noexcept;

    QString toString() const;
    QStringView view() const noexcept { return QStringView(data(), size()); }
    /// The text's units; never null, like QString::constData().
    const char16_t *data() const noexcept;
    qsizetype size() const noexcept;
    bool isEmpty() const noexcept { return size() == 0; }
    bool isNull() const noexcept;

    friend bool operator==(const SharedText &a, const SharedText &b) noexcept { return a.view() == b.view(); }
    friend bool operator!=(const SharedText &a, const SharedText &b) noexcept { return !(a == b); }
    friend bool operator==(const SharedText &a, const QString &b) noexcept { return a.view() == QStringView(b); }
    friend bool operator!=(const SharedText &a, const QString &b) noexcept { return !(a == b); }

private:
    void adopt(QString &&text) noexcept;
    void drop() noexcept;

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // The word's forms, told apart by its low bits:
    //   ...00  a data header (16-byte aligned) in the low 48 bits and the size above, or 0 for the
    //          null string; the word owns one reference to that header
    //   ...x1  data that no header owns (a literal, fromRawData) in the low 48 bits, bit 0 cleared,
    //          and the size above
    //   ...10  a heap QString of the text's own, for the texts that fit neither
    using Header = QTypedArrayData<char16_t>;
    static constexpr quintptr rawTag = 1;
    static constexpr quintptr boxTag = 2;
    static constexpr int sizeShift = 48;
    static constexpr quintptr addressMask = (quintptr(1) << sizeShift) - 1;
    static constexpr qsizetype maxPackedSize = qsizetype(1) << (64 - sizeShift);

    static const char16_t *dataOf(Header *header) noexcept
    {
        return Header::dataStart(header, alignof(Header::AlignmentDummy));
    }
    Header *header() const noexcept { return reinterpret_cast<Header *>(m_word & addressMask); }
    const QString *box() const noexcept { return reinterpret_cast<const QString *>(m_word & ~quintptr(3)); }
    bool isRaw() const noexcept { return (m_word & rawTag) != 0; }
    bool isBox() const noexcept { return (m_word & 3) == boxTag; }

    quintptr m_word = 0;
#else
    // Qt 5's QString is a single pointer to its data header: kept as it is.
    QString m_text;
#endif
};
Q_DECLARE_TYPEINFO(SharedText, Q_MOVABLE_TYPE);

static_assert(sizeof(SharedText) == sizeof(void *), "a recorded text is one word");

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
inline void SharedText::swap(SharedText &other) noexcept { std::swap(m_word, other.m_word); }

inline const char16_t *SharedText::data() const noexcept
{
    if (isRaw())
        return reinterpret_cast<const char16_t *>(m_word & addressMask & ~rawTag);
    if (isBox())
        return reinterpret_cast<const char16_t *>(box()->constData());
    Header *const h = header();
    // Like QString::constData(), never null.
    return h ? dataOf(h) : u"";
}

inline qsizetype SharedText::size() const noexcept
{
    if (isBox())
        return box()->size();
    return qsizetype(m_word >> sizeShift);
}

inline bool SharedText::isNull() const noexcept
{
    if (isBox())
        return box()->isNull();
    return m_word == 0;
}

inline QString SharedText::toString() const
{
    if (isBox())
        return *box();
    if (isRaw())
        return QString(QStringPrivate(nullptr, const_cast<char16_t *>(data()), size()));
    Header *const h = header();
    if (!h)
        return QString();
    h->ref();
    return QString(QStringPrivate(h, const_cast<char16_t *>(dataOf(h)), size()));
}

inline void SharedText::adopt(QString &&text) noexcept
{
    QStringPrivate &d = text.data_ptr();
    const quintptr headerAddress = reinterpret_cast<quintptr>(d.d);
    const quintptr dataAddress = reinterpret_cast<quintptr>(d.ptr);
    if (d.size < maxPackedSize) {
        const quintptr sizeBits = quintptr(d.size) << sizeShift;
        if (!d.d) {
            if (!d.ptr) {
                m_word = 0; // the null string
                return;
            }
            if ((dataAddress & ~addressMask) == 0 && (dataAddress & rawTag) == 0) {
                m_word = dataAddress | rawTag | sizeBits;
                return;
            }
        } else if ((headerAddress & ~addressMask) == 0 && (headerAddress & 3) == 0
                   && d.ptr == dataOf(d.d)) {
            m_word = headerAddress | sizeBits;
            // The reference moves from the string to this word.
            d.d = nullptr;
            d.ptr = nullptr;
            d.size = 0;
            return;
        }
    }
    // operator new may throw; a text that cannot be kept is kept as the null string rather than
    // letting an exception out of a move.
    QString *const own = new (std::nothrow) QString(std::move(text));
    m_word = own ? (reinterpret_cast<quintptr>(own) | boxTag) : 0;
}

inline void SharedText::drop() noexcept
{
    if (isBox()) {
        delete box();
    } else if (!isRaw()) {
        if (Header *const h = header()) {
            // Hands the reference back to a QString, which frees the data if it was the last.
            QString released(QStringPrivate(h, const_cast<char16_t *>(dataOf(h)), size()));
        }
    }
    m_word = 0;
}
#else
inline void SharedText::swap(SharedText &other) noexcept { m_text.swap(other.m_text); }
inline const char16_t *SharedText::data() const noexcept
{
    return reinterpret_cast<const char16_t *>(m_text.constData());
}
inline qsizetype SharedText::size() const noexcept { return m_text.size(); }
inline bool SharedText::isNull() const noexcept { return m_text.isNull(); }
inline QString SharedText::toString() const { return m_text; }
inline void SharedText::adopt(QString &&text) noexcept { m_text.swap(text); }
inline void SharedText::drop() noexcept {}
#endif

#endif
