// A plug-in style host for the process-life tests: its application object lives from start to end
// while it loads the shared library with dlopen(), uses it through the public header's calls and
// unloads it with dlclose(). Like the exit host it says "ready" and waits for one line from the
// test before it unloads; then it says "unloaded" (or "still-loaded") and returns from main(),
// which destroys the application object.
//
//   unloadhost <library path> <post url>
#include "kelzoagent.h"

#include <QCoreApplication>
#include <QString>

#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

template<typename Function>
Function resolve(void *library, const char *mangledName)
{
    void *symbol = dlsym(library, mangledName);
    if (!symbol) {
        std::fprintf(stderr, "missing %s: %s\n", mangledName, dlerror());
        std::fflush(stderr);
        std::_Exit(2);
    }
    return reinterpret_cast<Function>(symbol);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: unloadhost <library path> <post url>\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    const QByteArray path = argv[1];
    const QString url = QString::fromLocal8Bit(argv[2]);

    void *library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    // The calls of the public header, found by their exported names.
    using SetText = void (*)(QString);
    using Call = void (*)();
    const auto setPostURL = resolve<SetText>(library, "_ZN10KelzoAgent10setPostURLE7QString");
    const auto onPageView = resolve<SetText>(library, "_ZN10KelzoAgent10onPageViewE7QString");
    const auto postEvents = resolve<Call>(library, "_ZN10KelzoAgent10PostEventsEv");

    setPostURL(url);
    onPageView(QStringLiteral("plug-in page"));
    postEvents();
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);

    dlclose(library);
    const bool unloaded = dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
    std::cout << (unloaded ? "unloaded" : "still-loaded") << std::endl;
    return 0;
}
