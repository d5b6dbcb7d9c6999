#ifndef KELZO_JSONWRITER_H
#define KELZO_JSONWRITER_H

#include <QByteArray>
#include <QVariant>

/**
 * Writes a tree of QVariant values (maps, lists, strings, numbers, booleans) as JSON text. The
 * output is ASCII only. A null QByteArray means the write failed (a non-finite number, or a value
 * that converts neither to an integer nor to a string); a written value is never empty.
 */
class JsonWriter
{
public:
    JsonWriter() = default;

    /// 0 (and any value other than 1, 2, 3): one line; 3: one entry per line, one space per level.
    void setIndentationMode(int mode);

    QByteArray writeValue(const QVariant &value, int level);

    /// The quoted and escaped bytes that writeValue writes for a string value.
    static QByteArray quotedString(const QString &text);
    /// The bytes that writeValue writes for a floating-point value; null (after the critical
    /// message that writeValue sends too) for NaN or infinity.
    static QByteArray numberText(double value);

private:
    class Output;

    bool writeInto(Output &out, const QVariant &value, int level) const;
    bool writeList(Output &out, const QVariantList &list, int level) const;
    bool writeMap(Output &out, const QVariantMap &map, int level) const;
    bool writeDouble(Output &out, double value) const;

    bool allowNonFiniteNumbers = false;
    int indentationMode = 0;
};

#endif
