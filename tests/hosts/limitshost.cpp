// A host application for the host-limits tests, built on the public header and the shared library
// alone. It runs under a lowered limit of open descriptors, as a host on a small device would, and
// reports its own threads, descriptors and heap. It talks to the test over stdin and stdout: each
// line it prints is a step the test waits for, and after some it waits for one line before it goes
// on.
//
//   limitshost <scenario> <post url> <count>
//
// Scenarios:
//   burst   `count` times one event and PostEvents(), as fast as the host can call
//   cycles  `count` session starts and ends (onStartSession(), onEndSession())
//   fork    three events and PostEvents(), whose post the server holds; two more events, then
//           fork(): the child records `count` events of its own, ends its session with a post and
//           exits; the parent reports how the child ended and then ends its own session
//
// The burst and the cycles print "warm" after one delivered pass (the test answers once the server
// has it), then "figures base <threads> <descriptors> <heap> peak <threads> <descriptors> after
// <threads> <descriptors> <heap>" once the test has answered that every event arrived.
#include "kelzoagent.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Low enough that a thread per call runs out within a few hundred calls; high enough for Qt, the
// store and a few posts at once.
constexpr rlim_t descriptorLimit = 256;

struct Counts
{
    int threads = 0;
    int descriptors = 0;
    long long heap = 0;
};

int entriesIn(const QString &dir)
{
    return int(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

Counts measure()
{
    Counts counts;
    counts.threads = entriesIn(QStringLiteral("/proc/self/task"));
    // Less the one the listing itself has open.
    counts.descriptors = entriesIn(QStringLiteral("/proc/self/fd")) - 1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    counts.heap = (long long)mallinfo2().uordblks;
#endif
    return counts;
}

void say(const std::string &line)
{
    std::cout << line << std::endl;
}

void waitForTheTest()
{
    std::string line;
    std::getline(std::cin, line);
}

// Waits (at most 20 s) until the threads and descriptors have not changed for a fifth of a second:
// the passes started so far have ended and their threads are gone.
void settle()
{
    Counts last = measure();
    int steady = 0;
    for (int step = 0; step < 1000 && steady < 10; ++step) {
        QThread::msleep(20);
        const Counts now = measure();
        steady = now.threads == last.threads && now.descriptors == last.descriptors ? steady + 1 : 0;
        last = now;
    }
}

// Waits (at most 30 s) for the threads and descriptors to come back to the level of base, then
// settles: a pass still ending can hold still for longer than settle() watches (a post waiting for
// its answer on a loaded machine), while a thread or descriptor that stays never comes back.
void settleBackTo(const Counts &base)
{
    for (int step = 0; step < 1500; ++step) {
        const Counts now = measure();
        if (now.threads <= base.threads && now.descriptors <= base.descriptors)
            break;
        QThread::msleep(20);
    }
    settle();
}

void note(Counts &peak)
{
    const Counts now = measure();
    peak.threads = std::max(peak.threads, now.threads);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
}

int runLoad(const std::string &scenario, int count)
{
    // The first session start starts the connection watch, whose threads stay for the process's
    // life: they are part of the level the loop is measured against.
    KelzoAgent::onStartSession(QStringLiteral("limits-host-key"));
    KelzoAgent::onPageView(QStringLiteral("warm"));
    KelzoAgent::PostEvents();
    say("warm");
    waitForTheTest();
    settle();
    const Counts base = measure();
    Counts peak = base;
    for (int i = 0; i < count; ++i) {
        if (scenario == "burst") {
            KelzoAgent::onPageView(QStringLiteral("burst %1").arg(i));
            KelzoAgent::PostEvents();
        } else {
            KelzoAgent::onStartSession(QStringLiteral("limits-host-key"));
            KelzoAgent::onEndSession();
        }
        if (i % 8 == 0)
            note(peak);
    }
    note(peak);
    say("called");
    waitForTheTest();
    settleBackTo(base);
    const Counts after = measure();
    say("figures base " + std::to_string(base.threads) + ' ' + std::to_string(base.descriptors) + ' '
        + std::to_string(base.heap) + " peak " + std::to_string(peak.threads) + ' '
        + std::to_string(peak.descriptors) + " after " + std::to_string(after.threads) + ' '
        + std::to_string(after.descriptors) + ' ' + std::to_string(after.heap));
    waitForTheTest();
    return 0;
}

int runFork(int count)
{
    for (int i = 0; i < 3; ++i)
        KelzoAgent::onPageView(QStringLiteral("parent %1").arg(i));
    KelzoAgent::PostEvents();
    say("posting");
    waitForTheTest();
    // Recorded while the parent's pass waits for the server: undelivered and in no pass at the fork.
    for (int i = 0; i < 2; ++i)
        KelzoAgent::onPageView(QStringLiteral("before fork %1").arg(i));
    const pid_t child = fork();
    if (child == -1) {
        say("fork failed");
        return 3;
    }
    if (child == 0) {
        // Exit handlers run in the reverse order of their registration. This one is registered
        // before the session end, whose flows register the agent's handler again, after it: it
        // runs once the agent's handler has returned and ends the child there, before the handler
        // of Qt D-Bus (which the parent's bearer probes may have used) waits for a D-Bus thread
        // that exists only in the parent. That wait is Qt's; the agent's is what is tested.
        std::atexit([] {
            say("child exit handlers of the agent ran");
            _exit(0);
        });
        for (int i = 0; i < count; ++i)
            KelzoAgent::onPageView(QStringLiteral("child %1").arg(i));
        KelzoAgent::onEndSession(true);
        say("child ended its session");
        // The application object stays: a child that does not exec ends with exit().
        std::exit(1);
    }
    // Bounded, so that a child hung in its exit does not outlive the test.
    int status = 0;
    pid_t ended = 0;
    for (int step = 0; step < 3000 && ended == 0; ++step) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0)
            QThread::msleep(20);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        say("child hung");
    } else if (ended != child)
        say("child lost");
    else if (WIFEXITED(status))
        say("child exited " + std::to_string(WEXITSTATUS(status)));
    else
        say("child ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    KelzoAgent::onEndSession(true);
    say("parent ended its session");
    waitForTheTest();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: limitshost <scenario> <post url> <count>\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "getrlimit failed\n");
        return 2;
    }
    limit.rlim_cur = std::min(limit.rlim_max, descriptorLimit);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "setrlimit failed\n");
        return 2;
    }

    const std::string scenario = argv[1];
    const int count = std::atoi(argv[3]);
    QCoreApplication application(argc, argv);
    KelzoAgent::setFindLocation(false);
    KelzoAgent::setPostURL(QString::fromLocal8Bit(argv[2]));

    if (scenario == "burst" || scenario == "cycles")
        return runLoad(scenario, count);
    if (scenario == "fork")
        return runFork(count);
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
