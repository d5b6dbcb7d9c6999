// Writing a large batch document: JsonWriter (mode 3, the batch layout) against Qt's own JSON
// writer on the same variant tree. Qt's writer is timed twice: writing an already built
// QJsonDocument (the fair comparison of the writing alone) and with the conversion from the
// variant tree included (what a caller holding a QVariantMap would pay). The ratios are printed
// after the table.

#include "figuresreporter.h"
#include "jsonwriter.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QChar>
#include <QJsonDocument>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr int eventCount = 10000;

// A batch: the 27 profile keys plus "Events" with `eventCount` events of 11 keys and one parameter
// each. With `nonAscii` the event texts carry accented and non-Latin letters, which the writer
// escapes.
QVariantMap makeBatch(bool nonAscii)
{
    QVariantMap batch;
    batch.insert(QStringLiteral("ApplicationChannel"), QStringLiteral("store"));
    batch.insert(QStringLiteral("ApplicationId"), QStringLiteral("4f1c2a7e-benchmark"));
    batch.insert(QStringLiteral("ApplicationType"), QStringLiteral("desktop"));
    batch.insert(QStringLiteral("ApplicationVersion"), QStringLiteral("3.1.4"));
    batch.insert(QStringLiteral("ConnectionType"), QStringLiteral("WIFI"));
    batch.insert(QStringLiteral("CountryISO"), QStringLiteral("gb"));
    batch.insert(QStringLiteral("DeviceBrand"), QStringLiteral("Contoso"));
    batch.insert(QStringLiteral("DeviceMake"), QStringLiteral("Contoso"));
    batch.insert(QStringLiteral("DeviceModel"), QStringLiteral("C-100"));
    batch.insert(QStringLiteral("DeviceVersion"), QStringLiteral("2.0"));
    batch.insert(QStringLiteral("IsRoaming"), false);
    batch.insert(QStringLiteral("LocationAccuracy"), 25.0f);
    batch.insert(QStringLiteral("LocationSource"), QStringLiteral("GPS"));
    batch.insert(QStringLiteral("LocationX"), -0.127758);
    batch.insert(QStringLiteral("LocationY"), 51.5074);
    batch.insert(QStringLiteral("LocationZ"), 11.5);
    batch.insert(QStringLiteral("OperatingSystem"), QStringLiteral("Unknown"));
    batch.insert(QStringLiteral("OperatingSystemVersion"), QStringLiteral("12"));
    batch.insert(QStringLiteral("Operator"), QStringLiteral("23415"));
    batch.insert(QStringLiteral("OperatorConnectionType"), QStringLiteral("OTHER"));
    batch.insert(QStringLiteral("OperatorName"), QStringLiteral("Example Mobile"));
    batch.insert(QStringLiteral("Product"), QStringLiteral("Benchmark"));
    batch.insert(QStringLiteral("SDKType"), 7);
    batch.insert(QStringLiteral("SDKVersion"), QStringLiteral("1.2.0"));
    batch.insert(QStringLiteral("SIM"), QStringLiteral("Example Mobile"));
    batch.insert(QStringLiteral("SessionRestartTime"), 10);
    batch.insert(QStringLiteral("UserId"), QStringLiteral("0cc175b9c0f1b6a831c399e269772661"));

    const QString detailSuffix = nonAscii ? QStringLiteral(" caf") + QChar(0xe9) + QChar(0x20ac) + QChar(0x4e2d)
                                          : QStringLiteral(" cafe");
    QVariantList events;
    events.reserve(eventCount);
    for (int i = 0; i < eventCount; ++i) {
        QVariantMap parameter;
        parameter.insert(QStringLiteral("Name"), QStringLiteral("KZO_VIDEOTYPE"));
        parameter.insert(QStringLiteral("Value"), QStringLiteral("LIVE"));

        const int second = i % 60;
        const QString time = QStringLiteral("2011-06-01T08:%1:%2.250")
                                 .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                                 .arg(second, 2, 10, QLatin1Char('0'));
        QVariantMap event;
        event.insert(QStringLiteral("ConnectionType"), QStringLiteral("WIFI"));
        event.insert(QStringLiteral("ErrorId"), QString());
        event.insert(QStringLiteral("ErrorLevel"), 0);
        event.insert(QStringLiteral("EventDetail"), QStringLiteral("Page %1").arg(i) + detailSuffix);
        event.insert(QStringLiteral("EventId"), i);
        event.insert(QStringLiteral("EventLocalTime"), time);
        event.insert(QStringLiteral("EventName"), QStringLiteral("KZO_APP_PAGEVIEW"));
        event.insert(QStringLiteral("EventParameters"), QVariantList{parameter});
        event.insert(QStringLiteral("EventTime"), time);
        event.insert(QStringLiteral("EventValue"), QStringLiteral("Home\t\"quoted\""));
        event.insert(QStringLiteral("OperatorConnectionType"), QStringLiteral("OTHER"));
        events.append(event);
    }
    batch.insert(QStringLiteral("Events"), events);
    return batch;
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
    if (text.isNull() || !text.startsWith("{\n \"ApplicationChannel\" : \"store\",\n"))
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
