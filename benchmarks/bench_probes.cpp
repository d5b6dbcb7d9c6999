// Cost of the probes that every session start runs on the host's thread, with the platform's
// back-end: QtSystemInfo on Qt 5, QSysInfo, the DMI files and ModemManager on Qt 6. The figures
// depend on the services of the machine. On Qt 5 productName() may run a child process, and each
// cellular getter is a synchronous D-Bus call that blocks the caller for as long as the modem
// service takes to answer (up to the D-Bus reply timeout, 25 s, per call); on Qt 6 each ModemManager
// question is one call of at most 100 ms. The connection probes read a published answer.

#include "connectioncodes.h"
#include "connectionmonitor.h"
#include "wireformat.h"
#include "deviceprobes.h"
#include "systemfacts.h"
#include "systemplatform.h"
#include "useragent.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

bool isDigest(const QString &id)
{
    if (id.size() != 32)
        return false;
    for (const QChar c : id) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

void BM_SessionStartProbes(benchmark::State &state)
{
    bool checked = false;
    for (auto _ : state) {
        const DeviceIdentity identity = readDeviceInfo(systemPlatform().systemFacts());
        const QString id = hashedDeviceId(systemPlatform().systemFacts());
        const OperatorFacts facts = readOperatorFacts(systemPlatform().systemFacts());
        const QString userAgent = buildUserAgent(systemPlatform());
        benchmark::DoNotOptimize(identity);
        benchmark::DoNotOptimize(facts);
        if (!checked) {
            if (!isDigest(id) || !userAgent.startsWith(QLatin1String("Mozilla/5.0 (UnknownU; ; ")))
                state.SkipWithError("probe results are not what the probes produce");
            checked = true;
        }
    }
}
BENCHMARK(BM_SessionStartProbes)->Unit(benchmark::kMicrosecond);

void BM_ReadDeviceInfo(benchmark::State &state)
{
    bool checked = false;
    for (auto _ : state) {
        const DeviceIdentity identity = readDeviceInfo(systemPlatform().systemFacts());
        benchmark::DoNotOptimize(identity);
        if (!checked) {
            if (identity.productName != readDeviceInfo(systemPlatform().systemFacts()).productName)
                state.SkipWithError("product name changes from call to call");
            checked = true;
        }
    }
}
BENCHMARK(BM_ReadDeviceInfo)->Unit(benchmark::kMicrosecond);

void BM_HashedDeviceId(benchmark::State &state)
{
    bool checked = false;
    for (auto _ : state) {
        const QString id = hashedDeviceId(systemPlatform().systemFacts());
        if (!checked) {
            if (!isDigest(id))
                state.SkipWithError("not a lower-case MD5 digest");
            checked = true;
        }
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_HashedDeviceId)->Unit(benchmark::kMicrosecond);

void BM_ReadOperatorFacts(benchmark::State &state)
{
    bool checked = false;
    for (auto _ : state) {
        const OperatorFacts facts = readOperatorFacts(systemPlatform().systemFacts());
        if (!checked) {
            if (facts.operatorName != readOperatorFacts(systemPlatform().systemFacts()).operatorName)
                state.SkipWithError("network name changes from call to call");
            checked = true;
        }
        benchmark::DoNotOptimize(facts);
    }
}
BENCHMARK(BM_ReadOperatorFacts)->Unit(benchmark::kMicrosecond);

void BM_BuildUserAgent(benchmark::State &state)
{
    bool checked = false;
    for (auto _ : state) {
        const QString userAgent = buildUserAgent(systemPlatform());
        if (!checked) {
            if (!userAgent.endsWith(QLatin1String(" Safari/2.0.2")))
                state.SkipWithError("user agent lacks its trailer");
            checked = true;
        }
        benchmark::DoNotOptimize(userAgent);
    }
}
BENCHMARK(BM_BuildUserAgent)->Unit(benchmark::kMicrosecond);

// What every recorded event pays for its two connection answers.
void BM_ConnectionProbes(benchmark::State &state)
{
    static ConnectionMonitor monitor; // as a logger's, once its session has started
    monitor.start(systemPlatform());
    bool checked = false;
    for (auto _ : state) {
        const int code = connectionType(monitor);
        const QString text = operatorConnectionType(monitor);
        if (!checked) {
            if (code != KelzoWire::ConnectionWifi && code != KelzoWire::ConnectionOperator && code != KelzoWire::ConnectionOther)
                state.SkipWithError("not a connection-type code");
            checked = true;
        }
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ConnectionProbes)->Unit(benchmark::kNanosecond)->ThreadRange(1, 8);

} // namespace

int main(int argc, char **argv)
{
    // The D-Bus back-ends want an application object, as they have in a host.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_probes"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
