// A host application for the journal tests, built on the public header and the shared library
// alone. In "record" mode it starts a session and records page views on several threads, each
// thread noting in a shared progress file how many of its recording calls have returned; thread 0
// asks for a background post now and then, so that some events are delivered before the end. The
// end is the test's to choose: "wait" records and then waits to be killed, "segv" and "abort"
// crash thread 0 half-way. In "recover" mode it starts a session (which recovers the journals
// left in the folder and posts what is stored) and ends it posting.
//
// Usage: kelzo_journalhost record <post URL> <threads> <events per thread> <progress file> <end>
//        kelzo_journalhost recover <post URL>

#include "kelzoagent.h"

#include <QCoreApplication>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<qint64> *mapProgress(const char *path, int threads)
{
    const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(threads) * 8) != 0)
        return nullptr;
    void *at = ::mmap(nullptr, size_t(threads) * 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<std::atomic<qint64> *>(at);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 3 && arguments.at(1) == QStringLiteral("recover")) {
        KelzoAgent::setPostURL(arguments.at(2));
        KelzoAgent::UserAgent(QStringLiteral("recoverer"));
        KelzoAgent::setFindLocation(false);
        KelzoAgent::onStartSession(QStringLiteral("journal-host-key"));
        KelzoAgent::onEndSession(true);
        return 0;
    }
    if (arguments.size() != 7 || arguments.at(1) != QStringLiteral("record")) {
        std::fprintf(stderr, "usage: kelzo_journalhost record <post URL> <threads> <events> <progress file> <end>\n"
                             "       kelzo_journalhost recover <post URL>\n");
        return 2;
    }
    const int threads = arguments.at(3).toInt();
    const int events = arguments.at(4).toInt();
    const QString end = arguments.at(6);
    std::atomic<qint64> *progress = mapProgress(argv[5], threads);
    if (!progress || threads < 1)
        return 3;

    KelzoAgent::setPostURL(arguments.at(2));
    KelzoAgent::UserAgent(QStringLiteral("recorder"));
    KelzoAgent::setFindLocation(false);
    KelzoAgent::onStartSession(QStringLiteral("journal-host-key"));
    std::fprintf(stdout, "recording\n");
    std::fflush(stdout);

    std::vector<std::thread> recorders;
    for (int t = 0; t < threads; ++t) {
        recorders.emplace_back([=] {
            for (int n = 0; n < events; ++n) {
                if (t == 0 && n == events / 2 && end == QStringLiteral("segv"))
                    std::raise(SIGSEGV);
                if (t == 0 && n == events / 2 && end == QStringLiteral("abort"))
                    std::abort();
                KelzoAgent::onPageView(QStringLiteral("t%1-%2").arg(t).arg(n),
                                       {{QStringLiteral("name"), QStringLiteral("Zoë ✓")},
                                        {QStringLiteral("thread"), QString::number(t)}});
                progress[t].store(n + 1, std::memory_order_release);
                if (t == 0 && n % 97 == 96)
                    KelzoAgent::PostEvents();
            }
        });
    }
    for (std::thread &recorder : recorders)
        recorder.join();
    std::fprintf(stdout, "recorded\n");
    std::fflush(stdout);
    for (;;)
        QThread::msleep(50);
}
