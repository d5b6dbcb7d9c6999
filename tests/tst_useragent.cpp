/*
 * Checks the user agent text and the two lookups behind it: Windows version code to name, and
 * QOperatingSystemVersion to version code. Each _data function fills a table, and QtTest runs the
 * function of the same name once for every row. buildUserAgent() takes its input from three
 * places: the platform it is handed, the scripted facts set up on that platform, and the
 * process-wide locale, application name and application version. The tests therefore set these
 * inputs before they build, and cleanup() resets the shared ones so that no row sees what another
 * left.
 */
#include "systemfacts.h"
#include "useragent.h"
#include "windowsversion.h"
#include "scriptedsystemfacts.h"
#include "systemplatform.h"

#include <QCoreApplication>
#include <QLocale>
#include <QOperatingSystemVersion>
#include <QtTest>

// No application object: with one, Qt answers an empty application name with the program's file
// name, and the "no application name" case could not be set up.

class tst_UserAgent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void windowsVersionName_data();
    void windowsVersionName();
    void platformCodeHasNoNameOffWindows();
    void windowsVersionCodeFor_data();
    void windowsVersionCodeFor();
    void buildUserAgent_data();
    void buildUserAgent();
    void readsFactsAtEveryCall();

private:
    TestPlatform platform;
};

// QtTest calls this after every test function and every data row, also after a failed one, so a
// row that stops early still leaves a clean start for the next.
void tst_UserAgent::cleanup()
{
    // No value, rather than 0, because 0 is itself a code that the tables test.
    platform.setWindowsVersionCode(std::nullopt);
    QLocale::setDefault(QLocale::c());
    QCoreApplication::setApplicationName(QString());
    QCoreApplication::setApplicationVersion(QString());
}

// An empty name is the expected answer for every code without an entry. Null and empty strings
// compare equal in QCOMPARE, so either may be returned.
void tst_UserAgent::windowsVersionName_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");

    QTest::newRow("WV_32s") << 0x0001 << QStringLiteral("Windows 3.1");
    QTest::newRow("WV_95") << 0x0002 << QStringLiteral("Windows 95");
    QTest::newRow("WV_98") << 0x0003 << QStringLiteral("Windows 98");
    // This name contains the separator "; " itself, so in a user agent it reads as two fields. The
    // "Windows Me" row of buildUserAgent_data() shows it in place.
    QTest::newRow("WV_Me") << 0x0004 << QStringLiteral("Windows 98; Win 9x 4.90");
    QTest::newRow("WV_NT") << 0x0010 << QStringLiteral("WinNT4.0");
    QTest::newRow("WV_2000") << 0x0020 << QStringLiteral("Windows NT 5.0");
    QTest::newRow("WV_XP") << 0x0030 << QStringLiteral("Windows NT 5.1");
    QTest::newRow("WV_2003") << 0x0040 << QStringLiteral("Windows NT 5.2");
    QTest::newRow("WV_VISTA") << 0x0080 << QStringLiteral("Windows NT 6.0");
    QTest::newRow("WV_WINDOWS7") << 0x0090 << QStringLiteral("Windows NT 6.1");
    QTest::newRow("WV_CE") << 0x0100 << QStringLiteral("Windows CE");
    QTest::newRow("WV_CENET") << 0x0200 << QStringLiteral("Windows CE .NET");
    QTest::newRow("WV_CE_5") << 0x0300 << QStringLiteral("Windows CE 5.x");
    QTest::newRow("WV_CE_6") << 0x0400 << QStringLiteral("Windows CE 6.x");
    QTest::newRow("WV_None") << 0x0000 << QString();
    QTest::newRow("WV_WINDOWS8 has no name") << 0x00a0 << QString();
    QTest::newRow("WV_WINDOWS10 has no name") << 0x00c0 << QString();
    // 0x0005 lies between 0x0004 and 0x0010 and has the bits of 0x0004 and 0x0001. A lookup that
    // took the nearest lower code or tested single bits would wrongly find a name.
    QTest::newRow("between rows") << 0x0005 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void tst_UserAgent::windowsVersionName()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    // The leading :: is needed: inside the class the plain name means this test slot, not the
    // function under test.
    QCOMPARE(::windowsVersionName(code), name);
}

// Off Windows the real platform's code must lead to an empty name, and the user agent must then
// show no Windows field. The test platform gives the opposite case on the same system.
void tst_UserAgent::platformCodeHasNoNameOffWindows()
{
#ifdef Q_OS_WIN
    QSKIP("Windows reports a real version code");
#else
    QCOMPARE(systemPlatform().windowsVersionCode(), platformWindowsVersionCode());
    QCOMPARE(::windowsVersionName(systemPlatform().windowsVersionCode()), QString());
    // The user agent names the version of the platform it is handed.
    QVERIFY(!::buildUserAgent(systemPlatform()).contains(QLatin1String("(UnknownU; ; Windows")));
    platform.setWindowsVersionCode(0x0090);
    QVERIFY(::buildUserAgent(platform).contains(QLatin1String("(UnknownU; ; Windows NT 6.1;")));
#endif
}

void tst_UserAgent::windowsVersionCodeFor_data()
{
    // Qt 6 has only version numbers; the codes are the ones Qt 5 reports for the same system.
    QTest::addColumn<int>("system");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    // Rows with -1 leave the micro number unset, as QOperatingSystemVersion itself does by
    // default.
    QTest::addColumn<int>("micro");
    QTest::addColumn<int>("code");

    const int windows = QOperatingSystemVersion::Windows;
    QTest::newRow("2000") << windows << 5 << 0 << -1 << 0x0020;
    QTest::newRow("XP") << windows << 5 << 1 << -1 << 0x0030;
    QTest::newRow("Server 2003") << windows << 5 << 2 << -1 << 0x0040;
    QTest::newRow("Vista") << windows << 6 << 0 << -1 << 0x0080;
    QTest::newRow("7") << windows << 6 << 1 << -1 << 0x0090;
    QTest::newRow("8") << windows << 6 << 2 << -1 << 0x00a0;
    QTest::newRow("8.1") << windows << 6 << 3 << -1 << 0x00b0;
    QTest::newRow("10") << windows << 10 << 0 << 19045 << 0x00c0;
    // Builds 19045 and 22631 both carry version 10.0, so both give 0x00c0: the build number must
    // not change the code.
    QTest::newRow("11 is Qt 5's 10") << windows << 10 << 0 << 22631 << 0x00c0;
    // An unlisted minor version gives 0, not the code of its nearest neighbour 6.3.
    QTest::newRow("unknown 6.x") << windows << 6 << 4 << -1 << 0;
    QTest::newRow("NT 4") << windows << 4 << 0 << -1 << 0;
    // The numbers 6.1 alone would give 0x0090, so the system type has to be checked as well.
    QTest::newRow("macOS 6.1 is not Windows 7") << int(QOperatingSystemVersion::MacOS) << 6 << 1 << -1 << 0;
    QTest::newRow("Android 10") << int(QOperatingSystemVersion::Android) << 10 << 0 << -1 << 0;
}

void tst_UserAgent::windowsVersionCodeFor()
{
    QFETCH(int, system);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, micro);
    QFETCH(int, code);
    const QOperatingSystemVersion version(QOperatingSystemVersion::OSType(system), major, minor, micro);
    QCOMPARE(::windowsVersionCodeFor(version), code);
}

// The expected texts follow one pattern. After the fixed "(UnknownU; ; " come the Windows name,
// then manufacturer, model and "/firmware" as one field, then the locale with a hyphen for its
// underscore. A part that is not known disappears together with its separator, so no empty field
// is left.
void tst_UserAgent::buildUserAgent_data()
{
    QTest::addColumn<int>("windowsCode");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("appVersion");
    QTest::addColumn<QString>("expected");

    // Has no row in windowsVersionName_data(); the rows that use it expect no Windows field.
    const int noName = 0x7777;
    // Expected in place of the application when its name is empty. It is built from qVersion() so
    // that the rows hold for whichever Qt library runs the test.
    const QString qtApp = QStringLiteral("Qt/") + QString::fromLatin1(qVersion());

    QTest::newRow("worked example: Windows 7, AcmeX1")
        << 0x0090 << QStringLiteral("Acme") << QStringLiteral("X1") << QString() << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 6.1; AcmeX1; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    // With code 0x0090, "Acme", "X1", "2.1" and en_GB, the fields become "Windows NT 6.1; ",
    // "AcmeX1/2.1; " and "en-GB".
    QTest::newRow("worked example: with firmware")
        << 0x0090 << QStringLiteral("Acme") << QStringLiteral("X1") << QStringLiteral("2.1") << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 6.1; AcmeX1/2.1; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    // Model, firmware and application version are set but must not show.
    QTest::newRow("worked example: nothing known")
        << noName << QString() << QStringLiteral("X1") << QStringLiteral("2.1") << QStringLiteral("C")
        << QString() << QStringLiteral("9.9")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; C) AppleWebKit/2.0.2 (KHTML, like Gecko) ") + qtApp + QStringLiteral(" Safari/2.0.2");
    QTest::newRow("manufacturer alone, no Windows name")
        << noName << QStringLiteral("Acme") << QString() << QString() << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Acme; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    QTest::newRow("model joins manufacturer without separator")
        << 0x0030 << QStringLiteral("Nokia") << QStringLiteral("N8-00") << QString() << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 5.1; NokiaN8-00; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    // The firmware does not depend on a model: its slash then follows the manufacturer directly.
    QTest::newRow("firmware without model")
        << noName << QStringLiteral("Acme") << QString() << QStringLiteral("3.0") << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Acme/3.0; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    // The manufacturer already ends in "; ". Adding the separator regardless would give "Acme; ;
    // en-GB".
    QTest::newRow("manufacturer ending in separator is not doubled")
        << noName << QStringLiteral("Acme; ") << QString() << QString() << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Acme; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    QTest::newRow("Windows Me, no manufacturer")
        << 0x0004 << QString() << QString() << QString() << QStringLiteral("de_CH")
        << QStringLiteral("Demo") << QStringLiteral("1.0")
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows 98; Win 9x 4.90; de-CH) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/1.0 Safari/2.0.2");
    // Without a version the slash goes too, leaving "Demo" and not "Demo/".
    QTest::newRow("application name without version")
        << 0x0090 << QString() << QString() << QString() << QStringLiteral("en_GB")
        << QStringLiteral("Demo") << QString()
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 6.1; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo Safari/2.0.2");
    // Unlike the "nothing known" row, the version is empty here as well; both must give the Qt
    // name and version.
    QTest::newRow("no application name, no version")
        << noName << QString() << QString() << QString() << QStringLiteral("pt_BR")
        << QString() << QString()
        << QStringLiteral("Mozilla/5.0 (UnknownU; ; pt-BR) AppleWebKit/2.0.2 (KHTML, like Gecko) ") + qtApp + QStringLiteral(" Safari/2.0.2");
}

// Sets every input from the row, builds once, then checks both the text and which facts were asked
// for on the way.
void tst_UserAgent::buildUserAgent()
{
    QFETCH(int, windowsCode);
    QFETCH(QString, manufacturer);
    QFETCH(QString, model);
    QFETCH(QString, firmware);
    QFETCH(QString, locale);
    QFETCH(QString, appName);
    QFETCH(QString, appVersion);
    QFETCH(QString, expected);

    ScriptedAnswers answers;
    answers.manufacturer = manufacturer;
    answers.model = model;
    answers.firmwareVersion = firmware;
    ScriptedSystemFacts facts(platform, answers);
    platform.setWindowsVersionCode(windowsCode);
    QLocale::setDefault(QLocale(locale));
    // QLocale falls back to another locale when it does not know the requested one. Checking the
    // name first shows that as a setup failure and not as a wrong user agent.
    QCOMPARE(QLocale().name(), locale);
    QCoreApplication::setApplicationName(appName);
    QCoreApplication::setApplicationVersion(appVersion);

    QCOMPARE(::buildUserAgent(platform), expected);
    // Without a manufacturer the model and firmware are not even asked for.
    QCOMPARE(facts.queries.contains(QStringLiteral("model")), !manufacturer.isEmpty());
    QCOMPARE(facts.queries.contains(QStringLiteral("firmware")), !manufacturer.isEmpty());
    // No object counted by the scripted facts may outlive the call that needed it.
    QCOMPARE(facts.liveObjects, 0);
}

// Builds twice and changes the manufacturer, Windows code, locale and application version in
// between. If any of them were kept from the first call, the second text would still show its old
// value.
void tst_UserAgent::readsFactsAtEveryCall()
{
    ScriptedAnswers answers;
    answers.manufacturer = QStringLiteral("Acme");
    ScriptedSystemFacts facts(platform, answers);
    platform.setWindowsVersionCode(0x0090);
    QLocale::setDefault(QLocale(QStringLiteral("en_GB")));
    // The version is left unset on purpose: the first text expects plain "Demo", the second
    // "Demo/2.0".
    QCoreApplication::setApplicationName(QStringLiteral("Demo"));

    const QString first = ::buildUserAgent(platform);
    // Changed through the facts object already in use, so the second build must ask it again to
    // see "Zeta".
    facts.answers.manufacturer = QStringLiteral("Zeta");
    platform.setWindowsVersionCode(0x0030);
    QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0"));
    const QString second = ::buildUserAgent(platform);

    QCOMPARE(first, QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 6.1; Acme; en-GB) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo Safari/2.0.2"));
    QCOMPARE(second, QStringLiteral("Mozilla/5.0 (UnknownU; ; Windows NT 5.1; Zeta; fr-FR) AppleWebKit/2.0.2 (KHTML, like Gecko) Demo/2.0 Safari/2.0.2"));
}

// This macro creates no application object; QTEST_MAIN and QTEST_GUILESS_MAIN would each create
// one.
QTEST_APPLESS_MAIN(tst_UserAgent)
#include "tst_useragent.moc"
