// Writing a large batch document: JsonWriter (mode 3, the batch layout) against Qt's own JSON
// writer on the same variant tree, the tests' sample batch as their oracle builds it. Qt's writer
// is timed twice: writing an already built QJsonDocument (the fair comparison of the writing alone)
// and with the conversion from the variant tree included (what a caller holding a QVariantMap would
// pay). The ratios are printed after the table.

#include "batchoracle.h"
#include "eventlog.h"
#include "figuresreporter.h"
#include "jsonwriter.h"
#include "samplebatch.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QChar>
#include <QJsonDocument>
#include <QMap>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr int eventCount = 10000;

// A batch as a tree of variant maps, the way the tests' oracle builds it: the sample profile's 27
// keys plus "Events" with `eventCount` page views of 11 keys and one parameter each. With
// `nonAscii` the event details carry accented and non-Latin letters, which the writer escapes.
QVariantMap makeBatch(bool nonAscii)
{
    const QString detailSuffix = nonAscii ? QStringLiteral(" caf") + QChar(0xe9) + QChar(0x20ac) + QChar(0x4e2d)
                                          : QStringLiteral(" cafe");
    const qint64 june2011 = 1306917000250; // 2011-06-01T08:30:00.250 UTC
    const QMap<QString, QString> parameter{{QStringLiteral("KZO_VIDEOTYPE"), QStringLiteral("LIVE")}};
    EventLog log;
    for (int i = 0; i < eventCount; ++i) {
        KelzoEventData data = SampleBatch::pageView(QStringLiteral("Home\t\"quoted\""),
                                                    QStringLiteral("Page %1").arg(i) + detailSuffix, parameter,
                                                    june2011 + qint64(i) * 1000);
        data.ConnectionType = -999;
        data.OperatorConnectionType = QStringLiteral("OTHER");
        log.append(std::move(data));
    }
    // The text keeps six significant digits of a number; the check below reads the text back, so
    // the latitude is given in six.
    KelzoProfile profile = SampleBatch::profile();
    profile.LocationY = 51.5074;
    return BatchOracle::document(profile, log.snapshot());
}

const QVariant &batch(bool nonAscii)
{
    static const QVariant ascii(makeBatch(false));
    static const QVariant mixed(makeBatch(true));
    return nonAscii ? mixed : ascii;
}

[[noreturn]] void fail(benchmark::State &state, const char *what)
{
    state.SkipWithError(what);
    std::fprintf(stderr, "bench_json: %s\n", what);
    std::exit(1);
}

void BM_JsonWriterMode3(benchmark::State &state)
{
    const QVariant &document = batch(state.range(0) != 0);
    JsonWriter writer;
    writer.setIndentationMode(3);

    // Checked once: the text is the same document that Qt reads back from it.
    const QByteArray text = writer.writeValue(document, 0);
    if (text.isNull() || !text.startsWith("{\n \"ApplicationChannel\" : "))
        fail(state, "JsonWriter produced no batch text");
    if (QJsonDocument::fromJson(text) != QJsonDocument::fromVariant(document))
        fail(state, "JsonWriter text does not read back as the document");

    for (auto _ : state) {
        QByteArray written = writer.writeValue(document, 0);
        benchmark::DoNotOptimize(written.constData());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["bytes"] = text.size();
}

void BM_QJsonDocumentToJson(benchmark::State &state)
{
    const QVariant &document = batch(state.range(0) != 0);
    const QJsonDocument json = QJsonDocument::fromVariant(document);
    const QByteArray text = json.toJson(QJsonDocument::Indented);
    if (text.isEmpty() || QJsonDocument::fromJson(text) != json)
        fail(state, "QJsonDocument produced no text");

    for (auto _ : state) {
        QByteArray written = json.toJson(QJsonDocument::Indented);
        benchmark::DoNotOptimize(written.constData());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["bytes"] = text.size();
}

void BM_QJsonDocumentFromVariantToJson(benchmark::State &state)
{
    const QVariant &document = batch(state.range(0) != 0);
    const QByteArray text = QJsonDocument::fromVariant(document).toJson(QJsonDocument::Indented);
    if (text.isEmpty())
        fail(state, "QJsonDocument produced no text");

    for (auto _ : state) {
        QByteArray written = QJsonDocument::fromVariant(document).toJson(QJsonDocument::Indented);
        benchmark::DoNotOptimize(written.constData());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["bytes"] = text.size();
}

// Argument 0: ASCII event texts; 1: event texts with non-ASCII letters.
BENCHMARK(BM_JsonWriterMode3)->ArgName("nonAscii")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QJsonDocumentToJson)->ArgName("nonAscii")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QJsonDocumentFromVariantToJson)->ArgName("nonAscii")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// JsonWriter's time over each of Qt's, per kind of text (the mean when repetitions are asked for).
void printRatios(const FiguresReporter &reporter)
{
    for (const char *arg : {"nonAscii:0", "nonAscii:1"}) {
        const auto *ours = reporter.find(std::string("BM_JsonWriterMode3/") + arg);
        const auto *written = reporter.find(std::string("BM_QJsonDocumentToJson/") + arg);
        const auto *converted = reporter.find(std::string("BM_QJsonDocumentFromVariantToJson/") + arg);
        if (!ours)
            continue;
        if (written)
            std::printf("%s: JsonWriter / QJsonDocument::toJson = %.3f\n", arg, ours->realNs / written->realNs);
        if (converted)
            std::printf("%s: JsonWriter / QJsonDocument::fromVariant+toJson = %.3f\n", arg,
                        ours->realNs / converted->realNs);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FiguresReporter reporter("mean");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
