#ifndef KELZO_FIGURESREPORTER_H
#define KELZO_FIGURESREPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// The console table, as a plain table without colour codes so that logs of a run stay readable,
// plus the figures of every benchmark run kept by run name for the ratios a program prints after
// the table: the real time in nanoseconds and every counter. With repetitions the figures are the
// given aggregate's ("mean", "median") over them; without, the single run's.
class FiguresReporter : public benchmark::ConsoleReporter
{
public:
    struct Figures
    {
        double realNs = 0;
        std::map<std::string, double> counters;

        // 0 for a counter the run did not set.
        double counter(const std::string &name) const;
    };

    explicit FiguresReporter(std::string aggregate);

    void ReportRuns(const std::vector<Run> &runs) override;

    // Null for a run that was not reported (filtered out, or failed).
    const Figures *find(const std::string &runName) const;
    const std::map<std::string, Figures> &results() const { return figures; }

private:
    std::string aggregate;
    std::map<std::string, Figures> figures;
    std::map<std::string, bool> fromAggregate;
};

#endif
