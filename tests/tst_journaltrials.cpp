// The journal's promise over many kills at random moments (label journal-trials): a host records
// on four threads and is killed with SIGKILL at a random moment; the next process in its folder
// recovers its journal. No event whose recording call had returned is lost, none arrives twice but
// those of a post that the kill cut between the endpoint's taking it and the host's learning of it
// (counted and reported: only a batch key the endpoint recognises could tell that post apart).
//
// KELZO_JOURNAL_TRIALS sets the number of trials (default 100).

#include "journaltrial.h"

#include <QTemporaryDir>
#include <QTest>

class tst_JournalTrials : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedAtRandomMoments();
};

void tst_JournalTrials::killedAtRandomMoments()
{
    const int trials = qEnvironmentVariableIsSet("KELZO_JOURNAL_TRIALS") ? qEnvironmentVariableIntValue("KELZO_JOURNAL_TRIALS") : 100;
    QVERIFY(trials > 0);
    qint64 returned = 0;
    int arrived = 0;
    int lost = 0;
    int duplicates = 0;
    int inFlight = 0;
    for (int i = 0; i < trials; ++i) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TestHttpServer server;
        QVERIFY(server.start());
        const JournalTrial trial = JournalTrial::run(QStringLiteral(KELZO_JOURNAL_HOST_PATH), dir.path(), server,
                                                     QStringLiteral("kill"), 4, 1500, 40);
        QVERIFY2(trial.failure.isEmpty(), qPrintable(trial.failure));
        returned += trial.returned;
        arrived += trial.arrived;
        lost += trial.lost;
        duplicates += trial.duplicates;
        inFlight += trial.inFlightAtKill;
        QCOMPARE(trial.lost, 0);
        QCOMPARE(trial.duplicates, 0);
    }
    qInfo("%d trials: %lld recording calls returned before the kill, %d events arrived, %d lost, %d twice, "
          "%d twice from a post the kill cut", trials, returned, arrived, lost, duplicates, inFlight);
    // The kills did land while recording went on in some trials, or the test proves nothing.
    QVERIFY(returned > 0);
}

QTEST_GUILESS_MAIN(tst_JournalTrials)
#include "tst_journaltrials.moc"
