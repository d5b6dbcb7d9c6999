#ifndef KELZO_PRIVATESYSTEMBUS_H
#define KELZO_PRIVATESYSTEMBUS_H

// A dbus-daemon of the test's own in a temporary folder, configured as a system bus that lets
// anyone own and call anything. A test points DBUS_SYSTEM_BUS_ADDRESS at it before anything in its
// process asks for the system bus, so that every system service the code under test talks to is
// one the test wrote (or none at all).

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateSystemBus
{
public:
    PrivateSystemBus() = default;
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;
    ~PrivateSystemBus() { stop(); }

    /// Starts the daemon and returns its address; empty when it cannot be started, with the
    /// reason in `error`.
    QByteArray start(QString *error)
    {
        const QString config = dir.filePath(QStringLiteral("system.conf"));
        QFile file(config);
        if (!dir.isValid() || !file.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("no temporary folder for the bus");
            return QByteArray();
        }
        file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig><type>system</type><listen>unix:path=%1</listen>"
                                  "<auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                  "<allow receive_sender=\"*\"/></policy></busconfig>\n")
                       .arg(dir.filePath(QStringLiteral("bus")))
                       .toUtf8());
        file.close();

        daemon.setProgram(QStringLiteral("dbus-daemon"));
        daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                             QStringLiteral("--print-address=1")});
        daemon.start();
        if (!daemon.waitForStarted(10000)) {
            *error = QStringLiteral("dbus-daemon cannot be started (scripts/install-deps.sh installs it)");
            return QByteArray();
        }
        while (!daemon.canReadLine() && daemon.state() == QProcess::Running)
            daemon.waitForReadyRead(10000);
        const QByteArray address = daemon.readLine().trimmed();
        if (address.isEmpty())
            *error = QString::fromLocal8Bit(daemon.readAllStandardError());
        return address;
    }

    void stop()
    {
        if (daemon.state() == QProcess::NotRunning)
            return;
        daemon.terminate();
        if (!daemon.waitForFinished(10000))
            daemon.kill();
        daemon.waitForFinished(10000);
    }

private:
    QTemporaryDir dir;
    QProcess daemon;
};

#endif
