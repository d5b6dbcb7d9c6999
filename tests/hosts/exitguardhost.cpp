// A host for tst_exitguard: it links the delivery area itself, runs one background pass whose post
// waits for an endpoint that never answers, then gives Qt's way of making global objects (one made
// at its first use) a global of its own and calls std::exit() with the application object alive.
// When the exit handler stops the pass, the pass says whether that global still lived: it is what
// a poster finds of Qt's own globals at exit. It talks to the test over stdin and stdout: "ready"
// once the post is under way, then it waits for one line; the pass's last words come at exit.
//
//   exitguardhost <scenario> <post url>
//
// Scenarios:
//   reregistered   the global's first use, then ExitGuard::reregisterAfterQtGlobals()
//   not-registered the global's first use, then nothing: the exit handler's latest registration is
//                  older than the global
//   limit-spent    the rule called 30 times, the global's first use, then the rule once more
//   in-flow        the global's first use inside a flow (a store flow asks the source whether
//                  offline storage is on), whose end registers the handler again
#include "exitguard.h"
#include "kelzodelivery.h"

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace {

struct LateGlobal
{
    int uses = 0;
};
// Created at its first use, as Qt's own globals are: its destruction is registered with the
// runtime at that moment, after every exit handler registered before.
Q_GLOBAL_STATIC(LateGlobal, lateGlobal)

class OnePending final : public DeliverySource::Pending
{
public:
    explicit OnePending(int count) : count(count) {}
    bool isEmpty() const override { return count == 0; }
    int size() const override { return count; }

private:
    int count;
};

// One event to post; when the pass gives it back, it tells what it found of the global.
class HostSource final : public DeliverySource
{
public:
    HostSource(QString url, bool makeGlobalInStoreFlow) : url(std::move(url)), makeGlobalInStoreFlow(makeGlobalInStoreFlow) {}

    std::unique_ptr<Pending> takePendingEvents() override
    {
        const int count = taken ? 0 : 1;
        taken = true;
        return std::make_unique<OnePending>(count);
    }
    void finishPendingEvents(const Pending &pending, bool) override
    {
        if (pending.isEmpty())
            return;
        std::fputs(lateGlobal.isDestroyed() ? "pass ended: global destroyed\n" : "pass ended: global alive\n",
                   stdout);
        std::fflush(stdout);
    }
    QString batchText(const Pending &) const override { return QStringLiteral("{}"); }
    std::unique_ptr<Pending> share(const Pending &, int, int count) const override
    {
        return std::make_unique<OnePending>(count);
    }
    JournalMarks journalMarks(const Pending &) const override { return JournalMarks(); }
    void notePosted(const Pending &) override {}
    // This host does not fork.
    void prepareFork() override {}
    void afterForkInParent() override {}
    void afterForkInChild() override {}
    QString postURL() const override { return url; }
    QString userAgent() const override { return QStringLiteral("exitguardhost"); }
    bool useOfflineStorage() const override
    {
        if (makeGlobalInStoreFlow)
            ++lateGlobal->uses;
        return false;
    }
    QString storeFolder() const override { return QString(); }
    int postTimeoutMsecs() const override { return 60000; }

private:
    const QString url;
    const bool makeGlobalInStoreFlow;
    bool taken = false; // read and written by the one pass only
};

// Never destroyed: the process ends with them alive, as a host's std::exit() does. Globals keep
// them reachable for leak checkers.
QCoreApplication *application = nullptr;
HostSource *source = nullptr;
KelzoDelivery *delivery = nullptr;

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: exitguardhost <scenario> <post url>\n");
        return 2;
    }
    const std::string scenario = argv[1];
    if (scenario != "reregistered" && scenario != "not-registered" && scenario != "limit-spent"
        && scenario != "in-flow") {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    application = new QCoreApplication(argc, argv);
    source = new HostSource(QString::fromLocal8Bit(argv[2]), scenario == "in-flow");
    delivery = new KelzoDelivery(*source);

    delivery->startPoster(true);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);

    // The test saw the post arrive: the pass's stored-batch flow has ended, and the current
    // events' flow waits for the answer. What follows happens after every registration so far.
    if (scenario == "in-flow") {
        delivery->storeEventsOffline();
        std::exit(0);
    }
    if (scenario == "limit-spent") {
        for (int i = 0; i < 30; ++i)
            ExitGuard::reregisterAfterQtGlobals();
    }
    ++lateGlobal->uses;
    if (scenario != "not-registered")
        ExitGuard::reregisterAfterQtGlobals();
    std::exit(0);
}
