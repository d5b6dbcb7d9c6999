#ifndef KELZO_BATCHPARTS_H
#define KELZO_BATCHPARTS_H

#include <QtGlobal>

#include <cstddef>
#include <functional>

class BatchText;

/**
 * The parts in which several threads write the events of a large batch text at once.
 *
 * The events are split at quarters of their number; where each part begins in the text is known
 * from the plain count (no string escaped), so each part after the first is written by a
 * short-lived thread of its own straight into its range of the text: each part's events are read
 * and written by one core, and the system's zeroing of fresh memory is shared among them. When a
 * string of any part needs escaping (its text is longer than counted), or a thread cannot be had,
 * nothing is kept of it: the caller writes every event itself, which gives the same text.
 */
class BatchParts
{
public:
    static constexpr int maxParts = 4;

    /// The first event of the part that begins at `quarter` (0 to maxParts) of `count` events.
    static qint64 boundary(qint64 count, int quarter) { return count * quarter / maxParts; }

    /// How many threads write a text of `bytes`.
    static int writersFor(std::size_t bytes);

    /// The part that begins at `quarter` (1 to 3) begins `offset` units into the events' text, its
    /// leading separator included, as the plain count puts it.
    void setOffset(int quarter, qint64 offset) { m_offsetAt[quarter] = offset; }

    /// Writes events `from` to `to` into `range`, each but the first after a separator (and the
    /// first too when `leadingSeparator`); false when a piece came out longer than counted.
    using WriteEvents = std::function<bool(BatchText &range, qint64 from, qint64 to, bool leadingSeparator)>;

    /// Writes `count` events whose plain text is `eventsLength` units into `text` at its current
    /// position, in parts on several threads; false (and nothing counted as written) when the text
    /// is too small for more than one writer, a thread could not be started or a part overran.
    bool write(BatchText &text, qint64 count, qint64 eventsLength, const WriteEvents &writeEvents) const;

private:
    qint64 m_offsetAt[maxParts] = {}; // by quarter, 1 to 3
};

#endif
