// The collector's inspector page in a real browser: headless Chromium opens it from a collector
// running as its own process, the demo host posts to that collector meanwhile, and the test reads
// the page's DOM through the DevTools protocol (a WebSocket on 127.0.0.1) to see what a developer
// would see. It also saves a screenshot of the page.
//
// Chromium is looked up as $KELZO_CHROMIUM, else as "chromium" or "chromium-browser" on PATH.

#include "childprocess.h"
#include "collectorprocess.h"
#include "demohost.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

#include <unistd.h>

namespace {

// Besides child processes, this bounds the DevTools connect and handshake, one request for the
// target list and the closing command.
constexpr int processTimeout = CollectorProcess::timeoutMsecs;
// A browser starting on a busy machine (or under a sanitizer's test run) is slow; still bounded.
constexpr int browserTimeout = 60000;
constexpr int pageTimeout = 20000;
// The demo posts on its own thread and the agent bounds one post by 30 s.
constexpr int demoTimeout = 90000;

// A KELZO_CHROMIUM value with a slash is returned unchecked, so a wrong path shows up later as a
// failed start in startBrowser. A bare name is searched on PATH, and if that search fails the
// result is empty: the default names are tried only when the variable is unset or empty.
QString findChromium()
{
    const QString configured = qEnvironmentVariable("KELZO_CHROMIUM");
    if (!configured.isEmpty())
        return configured.contains(QLatin1Char('/')) ? configured : QStandardPaths::findExecutable(configured);
    for (const QString &name : {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

/**
 * Just enough of a WebSocket client (RFC 6455) for the DevTools protocol: text messages, masked
 * as a client must, replies matched to requests by id, events skipped.
 */
class DevTools
{
public:
    // Opens the TCP connection and upgrades it to a WebSocket by hand. The path must come without
    // host and port, error must not be null, and call() works only after this has returned true.
    bool connectTo(quint16 port, const QByteArray &path, QString *error)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(processTimeout)) {
            *error = m_socket.errorString();
            return false;
        }
        // The protocol wants 16 random bytes here, sent as base64; the server's answer is derived
        // from that text, so a new nonce for each connection ties the answer to this request.
        QByteArray nonce(16, Qt::Uninitialized);
        for (char &c : nonce)
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        const QByteArray key = nonce.toBase64();
        m_socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                       + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
                       + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QElapsedTimer timer;
        timer.start();
        // The answer may arrive in several pieces, so reading goes on until the blank line that
        // ends the HTTP header. The timer is checked before each wait, so a trickling answer
        // cannot hold the loop forever, though the last wait may run past the limit.
        while (m_buffer.indexOf("\r\n\r\n") < 0) {
            if (timer.hasExpired(processTimeout) || !m_socket.waitForReadyRead(processTimeout)) {
                *error = QStringLiteral("no WebSocket handshake answer");
                return false;
            }
            m_buffer += m_socket.readAll();
        }
        const int end = m_buffer.indexOf("\r\n\r\n");
        const QByteArray head = m_buffer.left(end);
        // The 4 is the length of the blank-line marker. Bytes behind it already belong to the
        // first WebSocket frame and must stay in m_buffer, where readMessage expects a frame
        // header at position 0.
        m_buffer.remove(0, end + 4);
        // A WebSocket server proves that it understood the upgrade by hashing the key together
        // with this fixed GUID. The same hash is computed here and searched for in the header;
        // both it and status 101 are required.
        const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                           QCryptographicHash::Sha1).toBase64();
        if (!head.startsWith("HTTP/1.1 101") || !head.contains(accept)) {
            *error = QString::fromLatin1(head);
            return false;
        }
        return true;
    }

    /// Sends one command and returns its "result"; an empty object with @p error set on failure.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, QString *error = nullptr,
                     int timeout = pageTimeout)
    {
        // Ids start at 1 because an event has no id and toInt() reads the missing value as 0, so
        // an event can never match a request.
        const int id = ++m_lastId;
        const QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                                  {QStringLiteral("params"), params}};
        sendText(QJsonDocument(message).toJson(QJsonDocument::Compact));
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(timeout)) {
            QByteArray text;
            // Each read gets only what is left of the timeout, so a stream of events cannot extend
            // the deadline. The minimum of 1 ms keeps the wait from turning zero or negative when
            // time runs out between the two checks.
            if (!readMessage(&text, static_cast<int>(qMax<qint64>(1, timeout - timer.elapsed()))))
                break;
            const QJsonObject reply = QJsonDocument::fromJson(text).object();
            if (reply.value(QStringLiteral("id")).toInt() != id)
                continue; // an event, or the late reply to an earlier call
            if (reply.contains(QStringLiteral("error"))) {
                if (error)
                    *error = QString::fromUtf8(QJsonDocument(reply.value(QStringLiteral("error")).toObject()).toJson());
                return {};
            }
            return reply.value(QStringLiteral("result")).toObject();
        }
        // Reached when the time is up and also when readMessage fails, for instance because the
        // browser closed the connection. Without an error pointer a caller cannot tell this from
        // an empty result, which some commands return on success.
        if (error)
            *error = QStringLiteral("no answer to %1").arg(method);
        return {};
    }

    /// The value of a JavaScript expression in the page (promises awaited); invalid on failure.
    QJsonValue evaluate(const QString &expression, QString *error = nullptr)
    {
        // With returnByValue, arrays and objects come back as JSON instead of as handles to
        // objects in the page, so expressions have to yield plain data rather than DOM nodes.
        const QJsonObject result = call(QStringLiteral("Runtime.evaluate"),
                                        {{QStringLiteral("expression"), expression},
                                         {QStringLiteral("returnByValue"), true},
                                         {QStringLiteral("awaitPromise"), true}},
                                        error);
        // An exception thrown by the expression arrives in a successful reply, so call() does not
        // report it and it has to be looked for here.
        if (result.contains(QStringLiteral("exceptionDetails"))) {
            if (error)
                *error = QString::fromUtf8(QJsonDocument(result.value(QStringLiteral("exceptionDetails")).toObject()).toJson());
            return QJsonValue(QJsonValue::Undefined);
        }
        // If the call failed, result is empty and this chain of lookups ends in Undefined, which
        // toBool() reads as false.
        return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    /// Waits, bounded, until @p expression is true in the page.
    bool waitFor(const QString &expression, int timeout = pageTimeout)
    {
        // An expression that throws, say because an element does not exist yet, counts as not yet
        // true and is tried again. The timeout is checked between attempts, and one evaluate() may
        // itself block for up to pageTimeout, so the whole wait can last longer than asked.
        return QTest::qWaitFor([&] { return evaluate(expression).toBool(); }, timeout);
    }

private:
    // Sends the payload as a single unfragmented frame: type byte, length, four mask bytes, then
    // the masked payload.
    void sendText(const QByteArray &payload)
    {
        QByteArray frame;
        frame.append(char(0x81)); // FIN, text
        const quint64 size = static_cast<quint64>(payload.size());
        // The length takes one of three forms: below 126 it fits the second byte, below 65536 that
        // byte holds 126 and two bytes follow, otherwise it holds 127 and eight follow, high byte
        // first. A payload of 300 bytes gives 0xfe, 0x01, 0x2c. The 0x80 bit announces the mask.
        if (size < 126) {
            frame.append(char(0x80 | size));
        } else if (size < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char(size >> 8)).append(char(size & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((size >> shift) & 0xff));
        }
        // The mask travels in the frame ahead of the payload, and the server undoes it by applying
        // the same XOR, byte i with mask byte i % 4. Each frame gets a fresh mask.
        const quint32 maskValue = QRandomGenerator::global()->generate();
        char mask[4];
        qToBigEndian(maskValue, mask);
        frame.append(mask, 4);
        for (quint64 i = 0; i < size; ++i)
            frame.append(char(payload.at(static_cast<int>(i)) ^ mask[i % 4]));
        m_socket.write(frame);
        // Flushing does not block. Whatever the system did not take at once goes out while
        // readMessage waits on the same socket.
        m_socket.flush();
    }

    // Grows m_buffer to at least the needed size and consumes nothing. The timer belongs to the
    // caller, so the several calls made for one message share a single time budget.
    bool fill(qint64 needed, QElapsedTimer &timer, int timeout)
    {
        while (m_buffer.size() < needed) {
            if (timer.hasExpired(timeout))
                return false;
            // Data may already sit in the socket, for example after qWaitFor has run the event
            // loop. waitForReadyRead() waits for new data, so calling it then could time out with
            // the answer already there.
            if (m_socket.bytesAvailable() == 0
                && !m_socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, timeout - timer.elapsed()))))
                return false;
            m_buffer += m_socket.readAll();
        }
        return true;
    }

    /// One whole text message, its fragments joined; control frames are answered or skipped.
    bool readMessage(QByteArray *text, int timeout)
    {
        QElapsedTimer timer;
        timer.start();
        text->clear();
        // Each pass handles one frame. Nothing leaves m_buffer until the frame is complete, so a
        // timeout in the middle of a frame keeps its header at the front and the next call can
        // start from it again.
        for (;;) {
            if (!fill(2, timer, timeout))
                return false;
            const auto first = static_cast<quint8>(m_buffer.at(0));
            const auto second = static_cast<quint8>(m_buffer.at(1));
            qint64 headerSize = 2;
            quint64 size = second & 0x7f;
            // The values 126 and 127 are markers, not lengths. The real length follows as two or
            // eight big-endian bytes, which makes the header 4 or 10 bytes long; bytes fe 01 2c of
            // a masked frame would mean 300, and an unmasked one starts 7e 01 2c.
            if (size == 126) {
                if (!fill(4, timer, timeout))
                    return false;
                size = qFromBigEndian<quint16>(m_buffer.constData() + 2);
                headerSize = 4;
            } else if (size == 127) {
                if (!fill(10, timer, timeout))
                    return false;
                size = qFromBigEndian<quint64>(m_buffer.constData() + 2);
                headerSize = 10;
            }
            if (second & 0x80)
                return false; // a server never masks
            if (!fill(headerSize + static_cast<qint64>(size), timer, timeout))
                return false;
            const QByteArray payload = m_buffer.mid(static_cast<int>(headerSize), static_cast<int>(size));
            // The frame is removed before its type is examined, so that a skipped ping or a
            // closing frame is not parsed a second time.
            m_buffer.remove(0, static_cast<int>(headerSize + static_cast<qint64>(size)));
            const int opcode = first & 0x0f;
            if (opcode == 0x8)
                return false; // closed
            // Control frames may arrive between the fragments of a message, so the loop continues
            // with the text collected so far left untouched.
            if (opcode == 0x9 || opcode == 0xa)
                continue; // ping or pong: the browser does not insist on an answer
            text->append(payload);
            // The top bit marks the last fragment. Until it is seen, the payloads of further
            // frames are appended to the same text.
            if (first & 0x80)
                return true;
        }
    }

    QTcpSocket m_socket;
    // Bytes received but not yet consumed. After the handshake it begins at a frame boundary
    // whenever readMessage starts, and it may hold several messages at once.
    QByteArray m_buffer;
    int m_lastId = 0;
};

} // namespace

// Qt Test runs init() before and cleanup() after each test function, so each test gets its own
// collector, browser and temporary directory, and neither test sees the other's posts.
class tst_InspectorPage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void showsWhatTheDemoPostsAsItArrives();
    void showsBatchTextAsTextOnly();

private:
    bool startCollector();
    bool startBrowser(QString *error);
    QString browserLog() const;
    /// A JavaScript string literal of @p text.
    static QString js(const QString &text);

    // Holds the browser's profile and logs, the collector's JSON lines and the demo's files. It
    // has to outlive the processes writing there, which is why cleanup() resets it last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CollectorProcess> m_collector;
    std::unique_ptr<QProcess> m_browser;
    std::unique_ptr<DevTools> m_devTools;
    // Set by startCollector; startBrowser opens this address and later uses it to recognise the
    // right page among the browser's targets.
    QString m_inspectorUrl;
    QNetworkAccessManager m_network;
};

// The collector goes first because the browser is given the inspector's address on its command
// line. On failure the message carries the start of the browser's error output.
void tst_InspectorPage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(startCollector());
    QString error;
    QVERIFY2(startBrowser(&error), qPrintable(error + QLatin1Char('\n') + browserLog()));
}

// Takes things down in reverse order of their start. The pointers for the connection and the
// browser are checked because startBrowser can stop before creating them.
void tst_InspectorPage::cleanup()
{
    if (m_devTools)
        m_devTools->call(QStringLiteral("Browser.close"), {}, nullptr, processTimeout);
    m_devTools.reset();
    // The browser was asked to close; the collector is ended as it goes.
    if (m_browser && !m_browser->waitForFinished(processTimeout))
        endChildProcess(*m_browser, processTimeout);
    m_browser.reset();
    m_collector.reset();
    // The network manager lives through all tests, while the browser it talked to is gone, so its
    // kept connections are dropped.
    m_network.clearConnectionCache();
    m_dir.reset();
}

bool tst_InspectorPage::startCollector()
{
    m_collector = std::make_unique<CollectorProcess>();
    if (!m_collector->start(QStringLiteral(KELZO_COLLECTOR_PATH),
                            {QStringLiteral("--jsonl"), m_dir->filePath(QStringLiteral("received.jsonl"))}))
        return false;
    m_inspectorUrl = m_collector->inspectorUrl().toString();
    // The address is handed on only once the collector has announced it, so the browser does not
    // try to load the page before then.
    return m_collector->waitForError("inspector at " + m_inspectorUrl.toUtf8());
}

bool tst_InspectorPage::startBrowser(QString *error)
{
    const QString chromium = findChromium();
    if (chromium.isEmpty()) {
        *error = QStringLiteral("Chromium not found: install the Debian package chromium "
                                "(scripts/install-deps.sh) or set KELZO_CHROMIUM");
        return false;
    }
    // A profile inside the temporary directory keeps the run apart from the user's own browser. It
    // also means that the port file read below cannot be left over from an earlier run.
    const QString profile = m_dir->filePath(QStringLiteral("browser-profile"));
    QDir().mkpath(profile);
    // Debugging port 0 lets Chromium choose a free port, so parallel runs do not collide. The
    // fixed window size and scale factor make the layout repeatable.
    QStringList arguments{QStringLiteral("--headless"),
                          QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"),
                          QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"),
                          QStringLiteral("--disable-sync"),
                          QStringLiteral("--hide-scrollbars"),
                          QStringLiteral("--force-device-scale-factor=1"),
                          QStringLiteral("--window-size=1280,1000"),
                          QStringLiteral("--user-data-dir=") + profile,
                          QStringLiteral("--remote-debugging-address=127.0.0.1"),
                          QStringLiteral("--remote-debugging-port=0")};
    // Chromium's sandbox cannot start as root (CI runs as root); anyone else keeps it.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    arguments << m_inspectorUrl;

    m_browser = std::make_unique<QProcess>();
    // Writing to files keeps the browser from stalling on a pipe that nobody reads, and lets
    // browserLog() fetch the error output while the browser is still running.
    m_browser->setStandardOutputFile(m_dir->filePath(QStringLiteral("browser.out")));
    m_browser->setStandardErrorFile(m_dir->filePath(QStringLiteral("browser.err")));
    m_browser->start(chromium, arguments);
    if (!m_browser->waitForStarted(processTimeout)) {
        *error = QStringLiteral("%1 did not start: %2").arg(chromium, m_browser->errorString());
        return false;
    }

    // The browser writes the port it picked into its profile directory.
    const QString portFile = QDir(profile).filePath(QStringLiteral("DevToolsActivePort"));
    quint16 port = 0;
    QByteArray browserPath;
    const bool listening = QTest::qWaitFor([&] {
        QFile file(portFile);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // The file can be seen while it is still being written. The port is on the first line, so
        // a non-empty second line shows that the first one is complete; otherwise the next poll
        // reads the file afresh.
        if (lines.size() < 2 || lines.at(1).isEmpty())
            return false;
        port = static_cast<quint16>(lines.at(0).toUInt());
        browserPath = lines.at(1);
        return port != 0;
    }, browserTimeout);
    if (!listening) {
        *error = QStringLiteral("Chromium opened no DevTools port");
        return false;
    }

    // The page's own target, once the browser lists it.
    QByteArray pagePath;
    const bool found = QTest::qWaitFor([&] {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port)));
        std::unique_ptr<QNetworkReply> reply(m_network.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The signal is awaited only if the reply is still running, since a spy cannot catch one
        // that was emitted earlier. A failed request leaves no JSON array to walk, so it counts as
        // not found yet and is repeated.
        if (!reply->isFinished() && !finished.wait(processTimeout))
            return false;
        for (const QJsonValue &target : QJsonDocument::fromJson(reply->readAll()).array()) {
            const QJsonObject object = target.toObject();
            // The browser can list other targets besides the page. The address is compared as a
            // prefix, so a page that has added something to the end of its own URL still matches.
            if (object.value(QStringLiteral("type")).toString() == QStringLiteral("page")
                && object.value(QStringLiteral("url")).toString().startsWith(m_inspectorUrl)) {
                // Only the path is kept, because connectTo() supplies the local host and the port
                // itself.
                pagePath = QUrl(object.value(QStringLiteral("webSocketDebuggerUrl")).toString()).path().toUtf8();
                return true;
            }
        }
        return false;
    }, browserTimeout);
    if (!found) {
        *error = QStringLiteral("Chromium shows no page for %1").arg(m_inspectorUrl);
        return false;
    }
    m_devTools = std::make_unique<DevTools>();
    if (!m_devTools->connectTo(port, pagePath, error))
        return false;
    // A loaded document is not enough: the status text must also begin with "live", so that the
    // tests post to a page already following the collector. The && keeps the element from being
    // looked up before loading is complete.
    if (!m_devTools->waitFor(QStringLiteral("document.readyState === 'complete' && "
                                            "document.getElementById('live-text').textContent.startsWith('live')"),
                             browserTimeout)) {
        *error = QStringLiteral("the inspector page did not come up: ")
            + m_devTools->evaluate(QStringLiteral("document.body ? document.body.innerText : ''")).toString();
        return false;
    }
    return true;
}

QString tst_InspectorPage::browserLog() const
{
    if (!m_dir)
        return QString();
    QFile file(m_dir->filePath(QStringLiteral("browser.err")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The start is what matters; the browser's later complaints about the missing session bus
    // and the like are noise.
    return QString::fromUtf8(file.read(4000));
}

// QJsonDocument takes an array or an object but no bare string, so the text is wrapped in an array
// and the two brackets are cut off again. The text a"b becomes ["a\"b"] and then "a\"b", with
// quotes and backslashes escaped for JavaScript.
QString tst_InspectorPage::js(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

void tst_InspectorPage::showsWhatTheDemoPostsAsItArrives()
{
    DevTools &page = *m_devTools;
    // Checking the empty state first shows that the rows found later come from this test's posts.
    QVERIFY(page.waitFor(QStringLiteral("!document.getElementById('no-posts').hidden")));
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#post-rows tr').length")).toInt(), 0);

    // The page is open while the demo runs and posts: what arrives appears without a reload.
    QProcess demo;
    startHostProgram(demo, QStringLiteral(KELZO_DEMO_PATH), {QStringLiteral("--dir"), m_dir->filePath(QStringLiteral("demo")),
                                                 QStringLiteral("--post-url"), m_collector->url.toString()});
    // This blocks the test's own event loop, which does no harm to the delivery: collector,
    // browser and demo are separate processes.
    QVERIFY(demo.waitForFinished(demoTimeout));
    QVERIFY2(demo.exitCode() == 0, demo.readAllStandardError().constData());
    // Exactly one row, because the demo sends its twelve events as a single batch.
    QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('#post-rows tr.post').length === 1")));
    const QString reloadMarker = QStringLiteral("window.kelzoSameDocument");
    // A property of window is lost when the document is replaced. It is set before the second post
    // and read after that post's row has appeared, which proves that the row arrived without a
    // reload.
    page.evaluate(reloadMarker + QStringLiteral(" = true"));

    // The C++ escape puts a real tab byte inside the JSON string, which JSON forbids, so the
    // collector must refuse the body. It is 58 bytes long, and the size column is expected to read
    // "58 B".
    const QByteArray refusedBody = "{\"ApplicationId\":\"demo-key\",\"Events\":[],\"Note\":\"tab\there\"}";
    QCOMPARE(m_collector->post(refusedBody), 400);
    QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('#post-rows tr.post').length === 2")));
    QVERIFY(page.evaluate(reloadMarker).toBool());

    // Newest first: the refused post on top, with the collector's reason; the demo's batch below.
    const QJsonArray rows = page.evaluate(QStringLiteral(
        "Array.from(document.querySelectorAll('#post-rows tr.post')).map(r => ({"
        " id: r.dataset.id, refused: r.classList.contains('refused'),"
        " cells: Array.from(r.cells).map(c => c.innerText) }))")).toArray();
    QCOMPARE(rows.size(), 2);
    const QJsonObject refused = rows.at(0).toObject();
    const QJsonObject accepted = rows.at(1).toObject();
    QVERIFY(refused.value(QStringLiteral("refused")).toBool());
    QVERIFY(!accepted.value(QStringLiteral("refused")).toBool());
    // The checks below go by column position: 1 is the application id, 3 the number of events, 4
    // the size and 5 the outcome. A changed column order in the page has to be followed here.
    const QJsonArray refusedCells = refused.value(QStringLiteral("cells")).toArray();
    QVERIFY2(refusedCells.at(5).toString().contains(QStringLiteral("400 refused")), qPrintable(refusedCells.at(5).toString()));
    QVERIFY2(refusedCells.at(5).toString().contains(QStringLiteral("raw control character")),
             qPrintable(refusedCells.at(5).toString()));
    QCOMPARE(refusedCells.at(4).toString(), QStringLiteral("%1 B").arg(refusedBody.size()));
    const QJsonArray acceptedCells = accepted.value(QStringLiteral("cells")).toArray();
    QCOMPARE(acceptedCells.at(1).toString(), QStringLiteral("demo-key"));
    QVERIFY(!acceptedCells.at(2).toString().isEmpty());
    QCOMPARE(acceptedCells.at(3).toString(), QStringLiteral("12"));
    QVERIFY(acceptedCells.at(5).toString().contains(QStringLiteral("200 accepted")));

    // The demo's batch, selected as a click selects it: its events in order, with their texts.
    const QString batchId = accepted.value(QStringLiteral("id")).toString();
    page.evaluate(QStringLiteral("document.querySelector('#post-rows tr[data-id=\"%1\"]').click()").arg(batchId));
    // Both conditions are needed: the selection shows which batch is meant, and the row count
    // shows that its events have been drawn.
    QVERIFY(page.waitFor(QStringLiteral("document.body.dataset.selected === '%1' && "
                                        "document.querySelectorAll('#event-rows tr.event').length === 12").arg(batchId)));
    // For the name column only the first child's text is taken, since an error event has its error
    // id in the same cell and the full text would not equal the event name.
    const QJsonArray events = page.evaluate(QStringLiteral(
        "Array.from(document.querySelectorAll('#event-rows tr.event'))"
        ".map(r => Array.from(r.cells).map((c, i) => i === 1 ? c.firstChild.textContent : c.innerText))"))
                                  .toArray();
    QStringList names;
    for (int i = 0; i < events.size(); ++i) {
        const QJsonArray cells = events.at(i).toArray();
        QCOMPARE(cells.size(), 8);
        QCOMPARE(cells.at(0).toString(), QString::number(i));
        names.append(cells.at(1).toString());
        QVERIFY2(QDateTime::fromString(cells.at(5).toString(), Qt::ISODateWithMs).isValid(), qPrintable(cells.at(5).toString()));
        QVERIFY2(QDateTime::fromString(cells.at(6).toString(), Qt::ISODateWithMs).isValid(), qPrintable(cells.at(6).toString()));
        QVERIFY(!cells.at(7).toString().isEmpty());
    }
    QCOMPARE(names, demoEventNames());
    const QJsonArray order = events.at(1).toArray();
    QCOMPARE(order.at(2).toString(), QStringLiteral("espresso"));
    QCOMPARE(order.at(3).toString(), QStringLiteral("menu"));
    // The accented letters also show that the text stays intact from the demo through the
    // collector to the page.
    QVERIFY2(order.at(4).toString().contains(QStringLiteral("place=Café Zürich")), qPrintable(order.at(4).toString()));
    // The error event is marked, its id beside its name.
    QCOMPARE(page.evaluate(QStringLiteral("Array.from(document.querySelectorAll('#event-rows tr.error .error-id'))"
                                          ".map(e => e.textContent).join()")).toString(),
             QStringLiteral("E_MENU_LOAD"));

    // Filters: by name, then by text.
    page.evaluate(QStringLiteral("(() => { const s = document.getElementById('filter-name'); s.value = 'KZO_APP_VIDEO_START';"
                                 " s.dispatchEvent(new Event('change')); })()"));
    // Setting a value from script fires no event, so the change event is dispatched by hand. The
    // count is read at once, which relies on the page filtering within its event handler.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#event-rows tr.event').length")).toInt(), 2);
    // The name filter is cleared first so that the text filter works on all twelve events. The
    // lower-case search word has to find "Zürich", so matching must ignore case.
    page.evaluate(QStringLiteral("(() => { const s = document.getElementById('filter-name'); s.value = '';"
                                 " s.dispatchEvent(new Event('change'));"
                                 " const t = document.getElementById('filter-text'); t.value = 'zürich';"
                                 " t.dispatchEvent(new Event('input')); })()"));
    // DEMO_ORDER, the search, the live video start and the error name the place.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('#event-rows tr.event').length")).toInt(), 4);
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('event-count').textContent")).toString(),
             QStringLiteral("4 of 12 events"));
    page.evaluate(QStringLiteral("(() => { const t = document.getElementById('filter-text'); t.value = '';"
                                 " t.dispatchEvent(new Event('input')); })()"));

    // Profile and raw text: the raw text is the posted batch itself.
    page.evaluate(QStringLiteral("document.getElementById('tab-button-profile').click()"));
    // innerText puts a tab between the cells of a table row only while the table is displayed, so
    // the tab has to be clicked before the text is read.
    const QString profile = page.evaluate(QStringLiteral("document.getElementById('profile').innerText")).toString();
    QVERIFY2(profile.contains(QStringLiteral("ApplicationId\tdemo-key")), qPrintable(profile));
    QVERIFY2(profile.contains(QStringLiteral("SDKVersion\t1.2.0")), qPrintable(profile));
    page.evaluate(QStringLiteral("document.getElementById('tab-button-raw').click()"));
    const QString raw = page.evaluate(QStringLiteral("document.getElementById('raw').textContent")).toString();
    const QList<QJsonObject> received = CollectorProcess::readJsonLines(m_dir->filePath(QStringLiteral("received.jsonl")));
    // One line, although two posts were made: the refused body is not written to the file.
    QCOMPARE(received.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(raw.toUtf8()).object(), received.first());
    // Comparing parsed objects ignores layout, so the start of the text is checked as well: the
    // line break and one-space indent show that the page did not reformat the batch.
    QVERIFY(raw.startsWith(QStringLiteral("{\n \"ApplicationChannel\" : ")));
    page.evaluate(QStringLiteral("document.getElementById('tab-button-events').click()"));

    // The summary counts the kept batch's events and charts them by minute.
    const QString counts = page.evaluate(QStringLiteral("document.getElementById('name-counts').innerText")).toString();
    QVERIFY2(counts.contains(QStringLiteral("KZO_APP_VIDEO_START\t2")), qPrintable(counts));
    QVERIFY2(counts.contains(QStringLiteral("DEMO_ORDER\t1")), qPrintable(counts));
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('summary-total').textContent")).toString(),
             QStringLiteral("12 events in the kept batches"));
    // Adds up the numbers in the bars' texts, so the result is 12 whether the demo's events fall
    // into one minute or straddle two. A bar without such a number makes the expression throw, and
    // the comparison then fails with 0.
    const QJsonValue bars = page.evaluate(QStringLiteral(
        "Array.from(document.querySelectorAll('#minute-chart svg rect.minute-bar'))"
        ".reduce((sum, bar) => sum + Number(bar.textContent.match(/: (\\d+) events/)[1]), 0)"));
    QCOMPARE(bars.toInt(), 12);

    // The whole document as the browser now has it, as --dump-dom would print it.
    const QString dom = page.evaluate(QStringLiteral("document.documentElement.outerHTML")).toString();
    QVERIFY(dom.contains(QStringLiteral("KZO_APP_SESSION_START")));
    QVERIFY(dom.contains(QStringLiteral("not valid JSON: raw control character in a string at offset")));

    // The screenshot README shows.
    page.evaluate(QStringLiteral("document.activeElement && document.activeElement.blur()"));
    QString error;
    // A fixed size, whatever the browser's window decorations take, and tall enough for the events.
    page.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
              {{QStringLiteral("width"), 1280}, {QStringLiteral("height"), 1160},
               {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), false}},
              &error);
    // call() leaves the error string alone on success, so an empty string means that the command
    // worked, and the same variable can serve the next call.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject shot = page.call(QStringLiteral("Page.captureScreenshot"),
                                       {{QStringLiteral("format"), QStringLiteral("png")}}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray png = QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // The signature takes 8 bytes, and the length and type of the first chunk take 4 each, so the
    // width starts at byte 16. With a scale factor of 1 it equals the 1280 set above.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 1280u); // IHDR width
    // The environment variable overrides the path built into the test, and an existing file at the
    // chosen path is overwritten.
    const QString screenshot = qEnvironmentVariable("KELZO_INSPECTOR_SCREENSHOT", QStringLiteral(KELZO_INSPECTOR_SCREENSHOT));
    QFile file(screenshot);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(screenshot));
    QCOMPARE(file.write(png), png.size());
    qInfo("screenshot saved as %s", qPrintable(screenshot));
}

// Three kinds of text are tried: an image whose error handler runs code, a script element, and
// cell tags that would break out of the table. The image matters because a script element inserted
// through innerHTML does not run, while an error handler does.
void tst_InspectorPage::showsBatchTextAsTextOnly()
{
    DevTools &page = *m_devTools;
    // Every text of a batch is outside input; none of it may become markup or script.
    const QString image = QStringLiteral("<img src=x onerror=\"window.kelzoInjected='image'\">");
    const QString script = QStringLiteral("<script>window.kelzoInjected='script'</script>");
    const QString cell = QStringLiteral("</td><td><b id=\"kelzo-injected\">bold</b>");
    // The texts are spread over ids, name, value, detail and parameters, so that each place where
    // the page prints them is covered.
    const QJsonObject batch{
        {QStringLiteral("ApplicationId"), script},
        {QStringLiteral("UserId"), image},
        {QStringLiteral("Events"),
         QJsonArray{QJsonObject{{QStringLiteral("EventId"), 0},
                                {QStringLiteral("EventName"), image},
                                {QStringLiteral("EventValue"), cell},
                                {QStringLiteral("EventDetail"), script},
                                {QStringLiteral("EventTime"), QStringLiteral("2026-01-01T10:00:00.000")},
                                {QStringLiteral("EventParameters"),
                                 QJsonArray{QJsonObject{{QStringLiteral("Name"), cell}, {QStringLiteral("Value"), image}}}}}}}};
    // The collector must accept this batch as it stands, which leaves it to the page to show the
    // markup as plain text.
    QCOMPARE(m_collector->post(QJsonDocument(batch).toJson()), 200);
    // This body is valid JSON, but Events is an object instead of an array, so it is refused for
    // its shape, unlike the raw tab in the other test.
    const QByteArray refusedBody = "{\"Events\":{},\"x\":\"<svg onload=\\\"window.kelzoInjected='svg'\\\">\"}";
    QCOMPARE(m_collector->post(refusedBody), 400);
    QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('#post-rows tr.post').length === 2")));

    // The accepted one is selected by itself (the newest accepted, while nothing is selected).
    QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('#event-rows tr.event').length === 1")));
    // textContent returns the characters themselves. Had the page parsed a text as markup, the
    // tags would be missing and the comparisons below would fail.
    const QJsonArray cells = page.evaluate(QStringLiteral(
        "Array.from(document.querySelector('#event-rows tr.event').cells).map(c => c.textContent)")).toArray();
    QCOMPARE(cells.at(1).toString(), image);
    QCOMPARE(cells.at(2).toString(), cell);
    QCOMPARE(cells.at(3).toString(), script);
    // The page joins a parameter's name and value with an equals sign, and both halves carry
    // markup here.
    QCOMPARE(cells.at(4).toString(), cell + QLatin1Char('=') + image);
    const QString postRow = page.evaluate(QStringLiteral(
        "document.querySelector('#post-rows tr.post:not(.refused)').cells[1].textContent")).toString();
    QCOMPARE(postRow, script);
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('name-counts').tBodies[0].rows[0].cells[0].textContent"))
                 .toString(),
             image);

    // The refused one's raw text, shown as it came.
    const QString refusedId = page.evaluate(QStringLiteral("document.querySelector('#post-rows tr.refused').dataset.id")).toString();
    page.evaluate(QStringLiteral("document.querySelector('#post-rows tr.refused').click()"));
    QVERIFY(page.waitFor(QStringLiteral("document.body.dataset.selected === %1").arg(js(refusedId))));
    QVERIFY(page.waitFor(QStringLiteral("!document.getElementById('tab-raw').hidden")));
    // Compared with the exact body sent, including its backslashes, so the raw view may not parse
    // and rewrite the text.
    QCOMPARE(page.evaluate(QStringLiteral("document.getElementById('raw').textContent")).toString(),
             QString::fromUtf8(refusedBody));
    QVERIFY(page.evaluate(QStringLiteral("document.querySelector('#post-rows tr.refused .reason').textContent"))
                .toString().contains(QStringLiteral("not a batch")));

    // Nothing ran and no element was made from the texts.
    QCOMPARE(page.evaluate(QStringLiteral("typeof window.kelzoInjected")).toString(), QStringLiteral("undefined"));
    // The svg check is limited to the two tables because the summary chart draws an svg of its
    // own, and scripts are counted inside main because the page has one itself.
    QCOMPARE(page.evaluate(QStringLiteral("document.querySelectorAll('img, b, #kelzo-injected, main script, "
                                          "#raw *, #event-rows svg, #post-rows svg').length")).toInt(),
             0);
    QCOMPARE(page.evaluate(QStringLiteral("document.scripts.length")).toInt(), 1);
}

// The test needs an event loop for its sockets and processes but shows no window, so it runs
// without a display.
QTEST_GUILESS_MAIN(tst_InspectorPage)
#include "tst_inspectorpage.moc"
