#ifndef KELZO_PACKEDTEXT_H
#define KELZO_PACKEDTEXT_H

#include <QString>
#include <QtGlobal>

#include <new>
#include <utility>

/**
 * SharedText's text in one word, Qt 6's form. A Qt 6 QString is three words (its data header, a
 * pointer into the data and the size); here the header pointer and the size share one word, and
 * the data pointer is found again from the header. A text that does not fit that form (data not at
 * the start of its allocation, 65,536 units or more, an address beyond 48 bits) is kept as a
 * QString of its own on the heap instead: same text, one allocation more.
 *
 * It owns what adopt() gave it until drop(); SharedText calls both, so the type itself stays a
 * plain word that moves by copying.
 */
class PackedText
{
public:
    void swap(PackedText &other) noexcept { std::swap(m_word, other.m_word); }

    /// Takes over the text's reference (or the text itself, boxed), leaving `text` empty.
    void adopt(QString &&text) noexcept;
    /// Hands the reference back; the word is the null string afterwards.
    void drop() noexcept;

    const char16_t *data() const noexcept
    {
        if (isRaw())
            return reinterpret_cast<const char16_t *>(m_word & addressMask & ~rawTag);
        if (isBox())
            return reinterpret_cast<const char16_t *>(box()->constData());
        Header *const h = header();
        // Like QString::constData(), never null.
        return h ? dataOf(h) : u"";
    }

    qsizetype size() const noexcept
    {
        if (isBox())
            return box()->size();
        return qsizetype(m_word >> sizeShift);
    }

    bool isNull() const noexcept
    {
        if (isBox())
            return box()->isNull();
        return m_word == 0;
    }

    QString toString() const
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

private:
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
};

inline void PackedText::adopt(QString &&text) noexcept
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

inline void PackedText::drop() noexcept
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

#endif
