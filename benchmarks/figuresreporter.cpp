/*
 * Filters each reported batch into a map keyed by run name, then passes the whole batch on to the
 * console table. Iteration runs fill an entry until the chosen aggregate arrives and overwrites
 * it. Lookups therefore give final figures only after the benchmarks have run.
 */
#include "figuresreporter.h"

#include <utility>

namespace {

double nanosecondsPer(benchmark::TimeUnit unit)
{
    switch (unit) {
    case benchmark::kSecond: return 1e9;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kMicrosecond: return 1e3;
    default: return 1;
    }
}

} // namespace

double FiguresReporter::Figures::counter(const std::string &name) const
{
    const auto it = counters.find(name);
    return it == counters.end() ? 0.0 : it->second;
}

FiguresReporter::FiguresReporter(std::string aggregate)
    : ConsoleReporter(OO_Tabular), aggregate(std::move(aggregate))
{
}

void FiguresReporter::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        if (run.error_occurred)
            continue;
        const bool isAggregate = run.run_type == Run::RT_Aggregate && run.aggregate_name == aggregate;
        if (run.run_type != Run::RT_Iteration && !isAggregate)
            continue;
        const std::string name = run.run_name.str();
        // A new name starts as false, so its first iteration run is accepted.
        bool &aggregated = fromAggregate[name];
        // A single repetition reported after the aggregate must not replace it.
        if (run.run_type == Run::RT_Iteration && aggregated)
            continue;
        aggregated = isAggregate;
        Figures &entry = figures[name];
        // A time of 2.5 in milliseconds is stored as 2.5 * 1e6 = 2500000.
        entry.realNs = run.GetAdjustedRealTime() * nanosecondsPer(run.time_unit);
        for (const auto &counter : run.counters)
            entry.counters[counter.first] = counter.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
}

// The pointer refers into the map and survives later insertions, but not the reporter.
const FiguresReporter::Figures *FiguresReporter::find(const std::string &runName) const
{
    const auto it = figures.find(runName);
    return it == figures.end() ? nullptr : &it->second;
}
