// The event journal: its records under concurrent writers, read back from files cut short or
// changed; the recovery of orphans into the store, marks respected; files that are no journal set
// aside; a full disk and a read-only folder; and real hosts that crash, are killed while
// recovering, or share a folder.

#include "eventjournal.h"
#include "journalformat.h"
#include "journalreader.h"
#include "kelzodatabase.h"

#include "journalcodec.h"
#include "journalrecovery.h"

#include "journaltrial.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// The bytes follow from the two numbers alone, so a test can rebuild the expected body from an
// event id and compare it in full. The padding varies the length: bodyOf(0, 40) is "event 0-40"
// and three x's, since 40 % 37 is 3.
QByteArray bodyOf(int thread, int n)
{
    return QByteArray("event ") + QByteArray::number(thread) + '-' + QByteArray::number(n)
        + QByteArray(n % 37, 'x');
}

// A journal of `count` event records written by one thread, ids 0 to count-1; returns its path.
QString writeJournal(const QString &dir, int count, const EventJournal::Options &options = EventJournal::Options())
{
    EventJournal journal;
    // An empty path stands for a journal that could not be opened; the caller has to test for it.
    // Refused appends are not reported here, so the caller also compares the number of records
    // read back with `count`.
    if (!journal.open(dir, 1, QByteArray("profile"), options))
        return QString();
    for (int n = 0; n < count; ++n)
        journal.append(JournalFormat::Event, n, bodyOf(0, n));
    const QString path = journal.filePath();
    journal.close();
    return path;
}

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened gives the same empty array as an empty file, so a test that
    // must tell them apart checks the file's existence or its records as well.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

KelzoEventData eventData(const QString &value)
{
    KelzoEventData data;
    data.EventName = QStringLiteral("KZO_APP_PAGEVIEW");
    data.EventValue = value;
    data.utcMsecs = 1700000000000;
    data.OperatorConnectionType = QStringLiteral("OTHER");
    // The text is not plain ASCII on purpose of length: its 5 characters take 8 bytes in UTF-8, so
    // character count and byte count differ.
    data.EventParameters = EventParameterList(QMap<QString, QString>{{QStringLiteral("name"), QStringLiteral("Zoë ✓")}});
    return data;
}

// A journal as a recording process leaves it: profile header, events with the given values.
quint64 writeEventJournal(const QString &dir, const QStringList &values)
{
    KelzoProfile profile;
    profile.UserId = QStringLiteral("journal-user");
    EventJournal journal;
    // Returns 0 when the journal cannot be opened; otherwise the journal's id, which the caller
    // needs to build a JournalMark.
    if (!journal.open(dir, 1, JournalCodec::profileBytes(profile), EventJournal::Options()))
        return 0;
    for (int n = 0; n < values.size(); ++n) {
        const KelzoEventData data = eventData(values.at(n));
        // The size has to be known first, because the event is encoded straight into the reserved
        // space. The commit comes last, once the body is complete, and gives the record its type
        // and its id. The id is the index in `values`, so a mark for ids 0 to 9 speaks of
        // values.at(0) to values.at(9).
        const EventJournal::Slot slot = journal.reserve(JournalCodec::eventSize(data));
        JournalCodec::writeEvent(slot.body(), data);
        EventJournal::commit(slot, JournalFormat::Event, n);
    }
    const quint64 id = journal.id();
    journal.close();
    return id;
}

// The EventValues of every stored row's events, with the UserId each row carries.
QStringList storedValues(QSet<QString> *users = nullptr)
{
    QStringList values;
    const QMap<int, QString> rows = KelzoDatabase().readBatches();
    // QMap iterates by ascending key, so the values come out row by row and, within a row, in the
    // order of its Events array. Text without such an array adds no values, since toArray() then
    // gives an empty one.
    for (const QString &text : rows) {
        const QJsonObject batch = QJsonDocument::fromJson(text.toUtf8()).object();
        if (users)
            users->insert(batch.value(QStringLiteral("UserId")).toString());
        for (const QJsonValue &event : batch.value(QStringLiteral("Events")).toArray())
            values << event.toObject().value(QStringLiteral("EventValue")).toString();
    }
    return values;
}

QStringList journalsIn(const QString &dir)
{
    // These are bare file names, not paths. They can be opened as they are only while `dir` is the
    // working directory. The pattern leaves the end open, so a name with a suffix added matches
    // too.
    return QDir(dir).entryList({QStringLiteral("KelzoJournal-*")}, QDir::Files, QDir::Name);
}

// A small tmpfs at `dir`, mounted as asked; false when this process may not mount.
bool mountTmpfs(const QString &dir, const char *options)
{
    return ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options) == 0;
}

} // namespace

// Each test function, and each row of a data-driven one, runs between init() and cleanup() in a
// temporary folder of its own. That folder is also the working directory, so default-made
// KelzoDatabase objects and bare file names do not carry anything from one row to the next.
class tst_EventJournal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void recordsOfSeveralThreads();
    void damagedFile_data();
    void damagedFile();
    void recoveryStoresWhatIsNotMarked();
    void foreignFile_data();
    void foreignFile();
    void liveJournalIsLeftAlone();
    void fullDisk();
    void readOnlyFolder();

    void hostEnds_data();
    void hostEnds();
    void postedEventsNotSentAgain();
    void recoveryKilled();
    void twoProcessesInOneFolder();

private:
    // Owned by the fixture: made in init(), deleted in cleanup(). It is a pointer so that the
    // folder can be replaced between test functions, as the fixture object itself lives through
    // the whole run.
    QTemporaryDir *dir = nullptr;
    QString previous;
};

void tst_EventJournal::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    // Saved before the change below; afterwards currentPath() would name the temporary folder.
    previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void tst_EventJournal::cleanup()
{
    // The process leaves the folder before it is deleted. Otherwise its working directory would no
    // longer exist, and the next init() could not save a usable path.
    QDir::setCurrent(previous);
    delete dir;
    dir = nullptr;
}

void tst_EventJournal::recordsOfSeveralThreads()
{
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    EventJournal::Options options;
    // The bodies average about 30 bytes, so 20,000 of them come to some 600,000 bytes, more than
    // twice this step of 262,144, even before the record headers are counted.
    options.growStep = 256 * 1024; // several growths while the writers write
    EventJournal journal;
    QVERIFY(journal.open(dir->path(), 42, QByteArray("profile"), options));
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The journal
        // and the counter are shared by reference and outlive the threads, which are joined below.
        writers.emplace_back([&journal, &refused, t] {
            for (int n = 0; n < perThread; ++n) {
                // Each thread has its own range of ids, so no two records share one. Thread 2 with
                // n = 17 writes id 10017, which the check below turns back into 10017 / 5000 = 2
                // and 10017 % 5000 = 17.
                if (!journal.append(JournalFormat::Event, qint64(t) * perThread + n, bodyOf(t, n)))
                    ++refused; // the writers ran past the secured space: never a wait
                // A short pause every 500 events gives the file time to grow, so that the writers
                // do not spend the whole run being refused.
                if (n % 500 == 0)
                    QThread::msleep(1);
            }
        });
    }
    // The joins come before close(), so no append can overlap it, and `refused` has its final
    // value when it is read below.
    for (std::thread &writer : writers)
        writer.join();
    const QString path = journal.filePath();
    journal.close();

    const JournalReader reader(readAll(path));
    QCOMPARE(reader.verdict(), JournalReader::Verdict::Journal);
    QCOMPARE(reader.damagedRecords(), 0);
    QSet<qint64> seen;
    int headers = 0;
    for (const JournalReader::Record &record : reader.records()) {
        if (record.type == JournalFormat::Header) {
            ++headers;
            // The profile handed to open() starts at offset 16 of the header record's body.
            QCOMPARE(reader.body(record).mid(16), QByteArray("profile"));
            continue;
        }
        QCOMPARE(record.type, quint16(JournalFormat::Event));
        const int t = int(record.eventId / perThread);
        const int n = int(record.eventId % perThread);
        QCOMPARE(reader.body(record), bodyOf(t, n));
        seen.insert(record.eventId);
    }
    QCOMPARE(headers, 1);
    // An append that returned true must be found in the file. With 12 refusals, for example,
    // 19,988 different ids are expected.
    QCOMPARE(seen.size(), threads * perThread - refused.load());
    // Without this the comparison above would also hold if every append had been refused: 0 equals
    // 20,000 - 20,000.
    QVERIFY(seen.size() > 0);
}

void tst_EventJournal::damagedFile_data()
{
    QTest::addColumn<bool>("cut");
    QTest::addColumn<quint32>("seed");
    // The seeds are fixed and part of the row names, so a failing row can be run again with the
    // same offset and the same bit.
    for (quint32 seed = 1; seed <= 6; ++seed) {
        QTest::addRow("cut at a random offset, seed %u", seed) << true << seed;
        QTest::addRow("a byte flipped at random, seed %u", seed) << false << seed;
    }
}

void tst_EventJournal::damagedFile()
{
    QFETCH(bool, cut);
    QFETCH(quint32, seed);
    constexpr int count = 300;
    const QString path = writeJournal(dir->path(), count);
    QVERIFY(!path.isEmpty());
    QByteArray content = readAll(path);
    const JournalReader whole(content);
    // The header record and 300 events. This also proves that no append was refused while the file
    // was written, which the counts below rely on.
    QCOMPARE(int(whole.records().size()), count + 1);
    // The end of the last record, which need not be the end of the file. The damage is placed
    // before this point so that it hits written records and not space behind them.
    const qint64 written = whole.records().back().bodyOffset + whole.records().back().bodyLength;

    QRandomGenerator random(seed);
    // The offset lies from prefixSize up to, but not including, `written`. The prefix stays whole,
    // which is why the verdict below must still be Journal.
    const int at = int(JournalFormat::prefixSize) + random.bounded(int(written - JournalFormat::prefixSize));
    // A cut keeps the bytes before `at`. A flip changes exactly one of the eight bits, so the byte
    // is sure to differ from what was written.
    if (cut)
        content.truncate(at);
    else
        content[at] = char(content[at] ^ char(1 << random.bounded(8)));

    const JournalReader reader(content);
    QCOMPARE(reader.verdict(), JournalReader::Verdict::Journal);
    int events = 0;
    for (const JournalReader::Record &record : reader.records()) {
        if (record.type != JournalFormat::Event)
            continue;
        ++events;
        // Whatever is read is what was written, never a misread.
        QCOMPARE(reader.body(record), bodyOf(0, int(record.eventId)));
        if (cut)
            QVERIFY(record.bodyOffset + record.bodyLength <= at);
    }
    // Only the damaged record is lost, or with a cut, the torn tail.
    int before = 0;
    // Counts the events that end at or before `at`, those a cut leaves complete. The number is
    // used for the cut rows only. In the flip rows 299 of the 300 events must survive, so the
    // reader has to find its way past a bad record to the ones behind it.
    for (const JournalReader::Record &record : whole.records()) {
        if (record.type == JournalFormat::Event && record.bodyOffset + record.bodyLength <= at
            && record.bodyOffset - int(JournalFormat::recordHeaderSize) <= at)
            ++before;
    }
    if (cut)
        QVERIFY2(events >= before - 1, qPrintable(QStringLiteral("%1 of %2").arg(events).arg(before)));
    else
        QVERIFY2(events >= count - 1, qPrintable(QStringLiteral("%1 of %2").arg(events).arg(count)));
}

void tst_EventJournal::recoveryStoresWhatIsNotMarked()
{
    QStringList values;
    for (int n = 0; n < 50; ++n)
        values << QStringLiteral("e%1").arg(n);
    const quint64 id = writeEventJournal(dir->path(), values);
    QVERIFY(id != 0);
    // Events 0-9 were posted and 20-24 stored by the process before it died.
    QVERIFY(KelzoDatabase().markDelivered({JournalMark{id, 0, 9}}));
    QVERIFY(KelzoDatabase().insertBatch(QStringLiteral("{\"stored\":1}"), {JournalMark{id, 20, 24}}) > 0);
    // The first row of a new database is the one just inserted. Removing it leaves storedValues()
    // to see only what the recovery stores, while the mark for 20-24 must go on working without
    // its row.
    QVERIFY(KelzoDatabase().deleteBatch(1));

    const JournalRecovery::Outcome outcome = JournalRecovery::recoverFolder(dir->path(), 0, 1 << 20);
    QCOMPARE(outcome.journals, 1);
    QCOMPARE(outcome.events, 35);
    QSet<QString> users;
    QStringList stored = storedValues(&users);
    // Ten values, e10 to e19, and twenty-five, e25 to e49, make the 35 events above.
    QStringList expected = values.mid(10, 10) + values.mid(25);
    // Both lists are sorted as text, so the test does not depend on the order in which the
    // recovery stores events.
    stored.sort();
    expected.sort();
    QCOMPARE(stored, expected);
    QCOMPARE(users, QSet<QString>{QStringLiteral("journal-user")});
    QVERIFY(journalsIn(dir->path()).isEmpty());

    // Nothing is found twice.
    QCOMPARE(JournalRecovery::recoverFolder(dir->path(), 0, 1 << 20).events, 0);
    // The count is the same as before, so the second run added no rows with events.
    QCOMPARE(storedValues().size(), 35);
}

void tst_EventJournal::foreignFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QByteArray otherVersion(64, '\0');
    std::memcpy(otherVersion.data(), JournalFormat::magic, 8);
    otherVersion[8] = char(JournalFormat::version + 1);
    QTest::newRow("another format version") << otherVersion;
    // The length is given because the text holds a zero byte, at which a plain C string would end
    // after 15 characters. The 46 bytes include the literal's closing zero.
    QTest::newRow("not a journal") << QByteArray("SQLite format 3\0 and more bytes than a prefix", 46);
    QTest::newRow("empty") << QByteArray();
}

void tst_EventJournal::foreignFile()
{
    QFETCH(QByteArray, content);
    // The name is what a journal with this id would have, so the recovery has to judge the file by
    // its content. It is a bare name and lands in the test's folder, the working directory.
    const QString name = JournalFormat::fileName(0x1234);
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    const JournalRecovery::Outcome outcome = JournalRecovery::recoverFolder(dir->path(), 0, 1 << 20);
    QCOMPARE(outcome.setAside, 1);
    QCOMPARE(outcome.events, 0);
    // Set aside means renamed, not deleted: the old name is gone and the bytes are found unchanged
    // under the name with the suffix.
    QVERIFY(!QFile::exists(name));
    QCOMPARE(readAll(name + QStringLiteral(".aside")), content);
    QVERIFY(storedValues().isEmpty());
}

void tst_EventJournal::liveJournalIsLeftAlone()
{
    EventJournal live;
    QVERIFY(live.open(dir->path(), 1, JournalCodec::profileBytes(KelzoProfile()), EventJournal::Options()));
    const KelzoEventData data = eventData(QStringLiteral("live"));
    const EventJournal::Slot slot = live.reserve(JournalCodec::eventSize(data));
    QVERIFY(slot);
    JournalCodec::writeEvent(slot.body(), data);
    EventJournal::commit(slot, JournalFormat::Event, 0);
    // Its lock is held (by this process, through another open of the file): not an orphan.
    QCOMPARE(JournalRecovery::recoverFolder(dir->path(), 0, 1 << 20).journals, 0);
    QCOMPARE(journalsIn(dir->path()).size(), 1);
    // Closing gives up the lock but leaves the file in place. From then on it is an orphan, and
    // the same call that passed it over recovers its one event.
    live.close();
    QCOMPARE(JournalRecovery::recoverFolder(dir->path(), 0, 1 << 20).events, 1);
}

void tst_EventJournal::fullDisk()
{
    const QString small = dir->path() + QStringLiteral("/small");
    QVERIFY(QDir().mkpath(small));
    if (!mountTmpfs(small, "size=256k"))
        QSKIP("mounting a small tmpfs is not permitted here (it needs root)");
    EventJournal::Options options;
    options.growStep = 64 * 1024;
    // Sixteen times the 256 KiB of the disk, so the disk runs out long before the journal reaches
    // its own limit. Four growth steps of 64 KiB would already take all of it.
    options.capacity = 4 * 1024 * 1024;
    int appended = 0;
    int refused = 0;
    QString path;
    {
        // The inner scope ends the journal's life before the folder is unmounted; a file still
        // open there would keep the mount busy.
        EventJournal journal;
        QVERIFY(journal.open(small, 1, QByteArray("profile"), options));
        path = journal.filePath();
        const QByteArray body(1000, 'b');
        // Far more than the disk holds; the writers never touch space not secured, so no SIGBUS.
        for (int n = 0; n < 4000; ++n) {
            if (journal.append(JournalFormat::Event, n, body))
                ++appended;
            else
                ++refused;
            if (n % 50 == 0)
                QThread::msleep(1); // let the thread grow the file while there is room
        }
        journal.close();
    }
    // Read before the unmount, because the content of a tmpfs is gone with it.
    const JournalReader reader(readAll(path));
    const int events = int(reader.records().size()) - 1;
    ::umount(QFile::encodeName(small).constData());
    // The checks wait until after the unmount: a failed QVERIFY returns at once and would leave
    // the mount behind, in the way of the temporary folder's removal.
    QVERIFY(refused > 0);
    QVERIFY(appended > 0);
    // One record for each accepted append, and none for a refused one. The header was subtracted
    // above.
    QCOMPARE(events, appended);
}

void tst_EventJournal::readOnlyFolder()
{
    const QString locked = dir->path() + QStringLiteral("/locked");
    QVERIFY(QDir().mkpath(locked));
    // There are two ways to a folder that refuses writes. Where mounting is allowed, a tmpfs is
    // mounted and then remounted read-only. Otherwise the write permission is taken away, which
    // does not hold back root, so root without the right to mount has to skip.
    const bool mounted = mountTmpfs(locked, "size=64k");
    if (mounted)
        QVERIFY(::mount("tmpfs", QFile::encodeName(locked).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0);
    else if (::geteuid() == 0)
        QSKIP("as root a read-only folder needs a read-only mount, which is not permitted here");
    else
        QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
    EventJournal journal;
    const bool opened = journal.open(locked, 1, QByteArray("profile"), EventJournal::Options());
    journal.close();
    // Listed while the mount is still there; after the unmount the empty folder beneath it would
    // be listed instead. The results are kept in variables and checked only once the folder is
    // writable again, so a failure cannot stop its removal.
    const QStringList left = journalsIn(locked);
    if (mounted)
        ::umount(QFile::encodeName(locked).constData());
    else
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!opened);
    QVERIFY(left.isEmpty());
}

void tst_EventJournal::hostEnds_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("SIGKILL") << QStringLiteral("kill");
    QTest::newRow("SIGSEGV") << QStringLiteral("segv");
    QTest::newRow("abort()") << QStringLiteral("abort");
}

void tst_EventJournal::hostEnds()
{
    QFETCH(QString, end);
    TestHttpServer server;
    QVERIFY(server.start());
    const JournalTrial trial = JournalTrial::run(QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(), server, end, 3,
                                                 600, 80);
    QVERIFY2(trial.failure.isEmpty(), qPrintable(trial.failure));
    QCOMPARE(trial.lost, 0);
    QCOMPARE(trial.duplicates, 0);
    // The minimum is asked only where the host crashes by itself. The kill row has to lose and
    // repeat nothing, but is not held to a number of events.
    if (end != QStringLiteral("kill"))
        QVERIFY(trial.returned >= 300); // thread 0 crashed half-way, the others ran on
}

void tst_EventJournal::postedEventsNotSentAgain()
{
    TestHttpServer server;
    QVERIFY(server.start());
    QProcess recorder;
    JournalTrial::startHost(recorder, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("record"), server.url(), QStringLiteral("1"), QStringLiteral("300"),
                             dir->path() + QStringLiteral("/progress"), QStringLiteral("wait")});
    QVERIFY(recorder.waitForStarted(30000));
    QByteArray said;
    // The output is collected because the word may arrive in two pieces. What is there is read
    // before waiting, and a host that ends early makes the wait fail instead of looping for ever.
    while (!(said += recorder.readAllStandardOutput()).contains("recorded"))
        QVERIFY(recorder.waitForReadyRead(60000));
    // Killed only once its journal notes a post: those events must not go out again.
    bool noted = false;
    // Up to 2000 tries with 10 ms between them, so about 20 seconds at least before the test gives
    // up. The file is read while the host still has it open.
    for (int attempt = 0; attempt < 2000 && !noted; ++attempt) {
        const QStringList names = journalsIn(dir->path());
        if (!names.isEmpty()) {
            const JournalReader reader(readAll(names.first()));
            for (const JournalReader::Record &record : reader.records())
                noted = noted || record.type == JournalFormat::Delivered;
        }
        if (!noted)
            QThread::msleep(10);
    }
    QVERIFY(noted);
    recorder.kill();
    QVERIFY(recorder.waitForFinished(30000));
    // A journal whose lock is still held would be passed over by the recovery, as
    // liveJournalIsLeftAlone() shows, so the next host starts only after this wait.
    QVERIFY(JournalTrial::waitForJournalsFree(dir->path()));
    const int postedBefore = server.requestCount();
    // If nothing had been posted before the kill, the recovery would have nothing it could wrongly
    // send again.
    QVERIFY(postedBefore > 0);

    QProcess recoverer;
    JournalTrial::startHost(recoverer, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("recover"), server.url()});
    QVERIFY(recoverer.waitForFinished(60000));
    QCOMPARE(recoverer.exitCode(), 0);
    // The server has seen the posts of both hosts, and the events still in the store are added to
    // the same counts. An event posted by the recorder and again by the recoverer would give 2, a
    // lost one 0.
    QHash<QString, int> times = JournalTrial::countEvents(server);
    JournalTrial::countStoredEvents(dir->path(), &times);
    for (int n = 0; n < 300; ++n)
        QCOMPARE(times.value(QStringLiteral("t0-%1").arg(n)), 1);
}

void tst_EventJournal::recoveryKilled()
{
    TestHttpServer server;
    QVERIFY(server.start());
    QProcess recorder;
    JournalTrial::startHost(recorder, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("record"), server.url(), QStringLiteral("2"), QStringLiteral("500"),
                             dir->path() + QStringLiteral("/progress"), QStringLiteral("wait")});
    QVERIFY(recorder.waitForStarted(30000));
    while (!recorder.readAllStandardOutput().contains("recorded"))
        QVERIFY(recorder.waitForReadyRead(60000));
    recorder.kill();
    QVERIFY(recorder.waitForFinished(30000));
    QVERIFY(JournalTrial::waitForJournalsFree(dir->path()));

    // The recoveries that are killed post to a port nothing listens on: what is cut short is the
    // recovery into the store, not a post the endpoint may have taken before the kill.
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1/").arg(TestHttpServer::unusedPort());
    // The growing delays let the kill fall at different points of the recovery, from right after
    // the start to 120 ms later. Each round goes on from whatever the one before left in the
    // folder and the store.
    for (int delay : {0, 20, 40, 60, 80, 120}) {
        QProcess recoverer;
        JournalTrial::startHost(recoverer, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                                {QStringLiteral("recover"), nowhere});
        QVERIFY(recoverer.waitForStarted(30000));
        QThread::msleep(delay);
        recoverer.kill();
        QVERIFY(recoverer.waitForFinished(30000));
        QVERIFY(JournalTrial::waitForJournalsFree(dir->path()));
    }
    QProcess last;
    JournalTrial::startHost(last, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("recover"), server.url()});
    QVERIFY(last.waitForFinished(60000));
    QCOMPARE(last.exitCode(), 0);

    // After six interrupted recoveries and a complete one, each of the 1000 events, t0-0 to
    // t1-499, must count once over the server and the store together.
    QHash<QString, int> times = JournalTrial::countEvents(server);
    JournalTrial::countStoredEvents(dir->path(), &times);
    for (int t = 0; t < 2; ++t)
        for (int n = 0; n < 500; ++n)
            QCOMPARE(times.value(QStringLiteral("t%1-%2").arg(t).arg(n)), 1);
}

void tst_EventJournal::twoProcessesInOneFolder()
{
    TestHttpServer server;
    QVERIFY(server.start());
    // The recording hosts post nowhere, so that no post of theirs is under way at the kill: every
    // event reaches the server through the recovery.
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1/").arg(TestHttpServer::unusedPort());
    QProcess first;
    QProcess second;
    // The two hosts share the folder but get different progress paths, so neither writes over the
    // other's.
    JournalTrial::startHost(first, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("record"), nowhere, QStringLiteral("1"), QStringLiteral("300"),
                             dir->path() + QStringLiteral("/first"), QStringLiteral("wait")});
    JournalTrial::startHost(second, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("record"), nowhere, QStringLiteral("1"), QStringLiteral("300"),
                             dir->path() + QStringLiteral("/second"), QStringLiteral("wait")});
    // Both hosts must have reported before the journals are counted. The loop goes over pointers
    // because a QProcess cannot be copied.
    for (QProcess *host : {&first, &second}) {
        QVERIFY(host->waitForStarted(30000));
        QByteArray said;
        while (!(said += host->readAllStandardOutput()).contains("recorded"))
            QVERIFY(host->waitForReadyRead(60000));
    }
    // Each keeps its own journal, and neither takes the other's while it lives.
    QCOMPARE(journalsIn(dir->path()).size(), 2);
    first.kill();
    second.kill();
    QVERIFY(first.waitForFinished(30000));
    QVERIFY(second.waitForFinished(30000));
    QVERIFY(JournalTrial::waitForJournalsFree(dir->path()));

    // A single recovering host has to deal with both orphans.
    QProcess recoverer;
    JournalTrial::startHost(recoverer, QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir->path(),
                            {QStringLiteral("recover"), server.url()});
    QVERIFY(recoverer.waitForFinished(60000));
    QCOMPARE(recoverer.exitCode(), 0);
    // Both hosts' events are "t0-<n>": each value arrives once from each host.
    QHash<QString, int> times = JournalTrial::countEvents(server);
    JournalTrial::countStoredEvents(dir->path(), &times);
    for (int n = 0; n < 300; ++n)
        QCOMPARE(times.value(QStringLiteral("t0-%1").arg(n)), 2);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_EventJournal)
#include "tst_eventjournal.moc"
