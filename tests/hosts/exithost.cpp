// A host application for the process-life tests: it uses only the public header and links the
// shared library, and ends its process the way the test asks. It talks to the test over stdin and
// stdout: "ready" once its work is under way, then it waits for one line before it ends.
//
//   exithost <scenario> <post url> <exit status>
//
// Scenarios:
//   pending-post  one event and PostEvents(), then std::exit() with the application object alive
//   stored-rows   three batches stored offline, then a session start (which posts them in the
//                 background), then std::exit() with the application object alive
//   end-exit      PostEvents() with events, then (after the line) one more event, onEndSession()
//                 and std::exit() with the application object alive
//   end-return    the same, but main() destroys the application object and returns
//   no-app        no application object at all: events, onEndSession(true), PostEvents(), return;
//                 prints "ended-session" once onEndSession(true) has returned
#include "kelzoagent.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

// Never destroyed on purpose in the exit scenarios; a global keeps it reachable for leak checkers.
QCoreApplication *application = nullptr;

void say(const std::string &line)
{
    std::cout << line << std::endl;
}

void waitForTheTest()
{
    std::string line;
    std::getline(std::cin, line);
}

void recordSome(int count)
{
    for (int i = 0; i < count; ++i)
        KelzoAgent::onPageView(QStringLiteral("page %1").arg(i));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: exithost <scenario> <post url> <exit status>\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const QString url = QString::fromLocal8Bit(argv[2]);
    const int status = std::atoi(argv[3]);

    KelzoAgent::setFindLocation(false);
    KelzoAgent::setPostURL(url);

    if (scenario == "no-app") {
        recordSome(3);
        KelzoAgent::onEndSession(true);
        say("ended-session");
        KelzoAgent::onPageView(QStringLiteral("after the session"));
        KelzoAgent::PostEvents();
        return status;
    }

    application = new QCoreApplication(argc, argv);

    if (scenario == "pending-post") {
        recordSome(1);
        KelzoAgent::PostEvents();
        say("ready");
        waitForTheTest();
        std::exit(status);
    }
    if (scenario == "stored-rows") {
        for (int i = 0; i < 3; ++i) {
            recordSome(1);
            KelzoAgent::onEndSession();
        }
        KelzoAgent::onStartSession(QStringLiteral("exit-host-key"));
        say("ready");
        waitForTheTest();
        std::exit(status);
    }
    if (scenario == "end-exit" || scenario == "end-return") {
        recordSome(3);
        KelzoAgent::PostEvents();
        say("ready");
        waitForTheTest();
        KelzoAgent::onPageView(QStringLiteral("before the end"));
        KelzoAgent::onEndSession();
        if (scenario == "end-exit")
            std::exit(status);
        delete application;
        application = nullptr;
        return status;
    }
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
