#ifndef KELZO_PACKEDTEXT_H
#define KELZO_PACKEDTEXT_H

#include <QString>
#include <QtGlobal>

/**
 * SharedText's text in one word, Qt 5's form: a Qt 5 QString is already a single pointer to its
 * data header, so it is kept as it is. adopt() and drop() are there for the Qt 6 form, which owns
 * a reference in a plain word; here the string releases its data itself.
 */
class PackedText
{
public:
    /// The machine words a text takes.
    static constexpr int words = 1;

    void swap(PackedText &other) noexcept { m_text.swap(other.m_text); }
    void adopt(QString &&text) noexcept { m_text.swap(text); }
    void drop() noexcept {}

    const char16_t *data() const noexcept { return reinterpret_cast<const char16_t *>(m_text.constData()); }
    qsizetype size() const noexcept { return m_text.size(); }
    bool isNull() const noexcept { return m_text.isNull(); }
    QString toString() const { return m_text; }

private:
    QString m_text;
};

#endif
