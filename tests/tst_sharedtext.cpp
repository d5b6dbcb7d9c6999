#include "eventparameter.h"
#include "sharedtext.h"

#include <QtTest>

#include <utility>

namespace {

// A heap string whose data is not at the start of its allocation, as front removal leaves it.
QString withSpaceInFront()
{
    QString text = QStringLiteral("xxxxoffset text");
    text.reserve(64);
    text.remove(0, 4);
    return text;
}

const char16_t rawUnits[] = u"raw units";

} // namespace

class tst_SharedText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keepsText_data();
    void keepsText();
    void movedStringIsTaken();
    void parameterListsKeepTheirTexts();
};

// Each form a host's string can take, made anew in the test so that it holds the only reference.
struct Form
{
    const char *name;
    QString (*make)();
    bool counted; // the data has a header that counts references (and so can be seen to be shared)
};

const Form forms[] = {
    {"null", [] { return QString(); }, false},
    {"empty", [] { return QString(QLatin1String("")); }, false},
    {"literal", [] { return QStringLiteral("KZO_APP_PAGEVIEW"); }, false},
    {"made at run time", [] { return QString::number(1234567); }, true},
    {"not ASCII", [] { return QString::fromUtf8("Stra\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"); }, true},
    {"data not at the start", withSpaceInFront, true},
    {"65,535 units", [] { return QString(65535, QLatin1Char('a')); }, true},
    {"65,536 units", [] { return QString(65536, QLatin1Char('b')); }, true},
    {"1,000,000 units", [] { return QString(1000000, QLatin1Char('c')); }, true},
    {"raw data", [] { return QString::fromRawData(reinterpret_cast<const QChar *>(rawUnits), 9); }, false},
};

void tst_SharedText::keepsText_data()
{
    QTest::addColumn<int>("form");
    for (int i = 0; i < int(sizeof(forms) / sizeof(forms[0])); ++i)
        QTest::newRow(forms[i].name) << i;
}

// Every form of QString comes back as the same text, sharing the same data, and the reference is
// dropped with the last copy.
void tst_SharedText::keepsText()
{
    QFETCH(int, form);
    const QString text = forms[form].make();
    const bool counted = forms[form].counted;
    if (counted)
        QVERIFY(text.isDetached());

    {
        SharedText kept(text);
        QCOMPARE(kept.size(), text.size());
        QCOMPARE(kept.isNull(), text.isNull());
        QCOMPARE(kept.isEmpty(), text.isEmpty());
        QVERIFY(kept.view() == QStringView(text));
        QVERIFY(kept == text);
        QCOMPARE(kept.toString(), text);
        QCOMPARE(kept.toString().isNull(), text.isNull());
        if (!text.isEmpty())
            QCOMPARE(kept.toString().constData(), text.constData());
        if (counted)
            QVERIFY(!text.isDetached());

        SharedText copy(kept);
        SharedText moved(std::move(copy));
        QVERIFY(copy.isNull());
        QVERIFY(moved == text);
        SharedText assigned;
        assigned = moved;
        QVERIFY(assigned == text);
        QCOMPARE(assigned.toString(), text);
    }
    if (counted)
        QVERIFY(text.isDetached());
}

void tst_SharedText::movedStringIsTaken()
{
    QString text = QString::number(42) + QStringLiteral(" moved");
    const QChar *const data = text.constData();
    SharedText kept(std::move(text));
    QCOMPARE(kept.toString(), QStringLiteral("42 moved"));
    QCOMPARE(kept.toString().constData(), data);
    QString copy = kept.toString();
    QVERIFY(!copy.isDetached());
    kept = SharedText();
    QVERIFY(copy.isDetached());
}

// A map made for the call alone is kept as compact texts; the host's own map stays shared. Both
// give back the same parameters in name order, sharing the host's strings.
void tst_SharedText::parameterListsKeepTheirTexts()
{
    const QString section = QString::number(7) + QStringLiteral(" section");
    const QMap<QString, QString> host{{QStringLiteral("b"), section}, {QStringLiteral("a"), withSpaceInFront()}};

    QMap<QString, QString> forTheCall = host;
    forTheCall.detach();
    const EventParameterList compact(std::move(forTheCall));
    QMap<QString, QString> hostCopy = host;
    const EventParameterList shared(std::move(hostCopy));

    for (const EventParameterList *list : {&compact, &shared}) {
        QCOMPARE(list->size(), 2);
        const QVector<EventParameter> parameters = list->toVector();
        QCOMPARE(parameters.size(), 2);
        QCOMPARE(parameters.at(0).Name, QStringLiteral("a"));
        QCOMPARE(parameters.at(0).Value, QStringLiteral("offset text"));
        QCOMPARE(parameters.at(1).Name, QStringLiteral("b"));
        QCOMPARE(parameters.at(1).Value.constData(), section.constData());
        QStringList seen;
        list->forEach([&seen](QStringView name, QStringView value) {
            seen << name.toString() + QLatin1Char('=') + value.toString();
        });
        QCOMPARE(seen, QStringList({QStringLiteral("a=offset text"), QStringLiteral("b=7 section")}));
    }
}

QTEST_APPLESS_MAIN(tst_SharedText)
#include "tst_sharedtext.moc"
