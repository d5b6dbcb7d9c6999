#ifndef KELZO_PACKEDTEXT_H
#define KELZO_PACKEDTEXT_H

#include <QString>
#include <QtGlobal>

#include <limits>
#include <new>
#include <utility>

namespace PackedTextLayout {

/// With 64-bit pointers the size shares the address's word; with 32-bit pointers it has its own.
constexpr bool sizeInWord = sizeof(quintptr) == 8;

/// Where the size is kept: above the address in the word (64-bit pointers; the field is empty)...
template <bool InWord>
struct SizeField
{
    static constexpr int shift = 48;
    static constexpr quintptr addressMask = quintptr((quint64(1) << shift) - 1);
    static constexpr qsizetype maxPackedSize = qsizetype(quint64(1) << (64 - shift));
    qsizetype sizeOf(quintptr word) const noexcept { return qsizetype(word >> shift); }
    quintptr keepSize(qsizetype size) noexcept { return quintptr(size) << shift; }
    void swapSize(SizeField &) noexcept {}
};

/// ...or in a word of its own beside it (32-bit pointers).
template <>
struct SizeField<false>
{
    static constexpr quintptr addressMask = ~quintptr(0);
    static constexpr qsizetype maxPackedSize = std::numeric_limits<qsizetype>::max();
    qsizetype sizeOf(quintptr) const noexcept { return m_size; }
    quintptr keepSize(qsizetype size) noexcept
    {
        m_size = size;
        return 0;
    }
    void swapSize(SizeField &other) noexcept { std::swap(m_size, other.m_size); }
    qsizetype m_size = 0;
};

} // namespace PackedTextLayout

/**
 * SharedText's text, Qt 6's form. A Qt 6 QString is three words (its data header, a pointer into
 * the data and the size); here the data pointer is found again from the header, so the header
 * pointer and the size are all that is kept. With 64-bit pointers they share one word, the size
 * above the address's 48 bits; with 32-bit pointers the size is a word of its own, two words in
 * all. A text that does not fit that form (data not at the start of its allocation; with 64-bit
 * pointers also 65,536 units or more, or an address beyond 48 bits) is kept as a QString of its
 * own on the heap instead: same text, one allocation more.
 *
 * It owns what adopt() gave it until drop(); SharedText calls both, so the type itself stays plain
 * words that move by copying.
 */
class PackedText : private PackedTextLayout::SizeField<PackedTextLayout::sizeInWord>
{
    using SizeField = PackedTextLayout::SizeField<PackedTextLayout::sizeInWord>;

public:
    /// The machine words a text takes.
    static constexpr int words = PackedTextLayout::sizeInWord ? 1 : 2;

    void swap(PackedText &other) noexcept
    {
        std::swap(m_word, other.m_word);
        swapSize(other);
    }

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
        return sizeOf(m_word);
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
    //   ...00  a data header (16-byte aligned) in the address bits, or 0 for the null string; the
    //          word owns one reference to that header
    //   ...x1  data that no header owns (a literal, fromRawData) in the address bits, bit 0 cleared
    //   ...10  a heap QString of the text's own, for the texts that fit neither
    // The address bits are the low 48 with 64-bit pointers (the size above them), all of the word
    // with 32-bit pointers (the size in a word of its own).
    using Header = QTypedArrayData<char16_t>;
    static constexpr quintptr rawTag = 1;
    static constexpr quintptr boxTag = 2;
    using SizeField::addressMask;
    using SizeField::maxPackedSize;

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
        const quintptr sizeBits = keepSize(d.size);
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
    keepSize(0); // a box knows its own size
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
    keepSize(0);
}

#endif
