#include "journalfile.h"

// The journal is off on Windows: no file is ever created, so recording keeps its events in
// memory as it always has, and no journal of another system is ever claimed.

JournalFile::~JournalFile() = default;

bool JournalFile::supported() { return false; }
bool JournalFile::create(const QString &) { return false; }
JournalFile::Claim JournalFile::claim(const QString &) { return Claim::Failed; }
bool JournalFile::rename(const QString &) { return false; }
bool JournalFile::allocate(qint64) { return false; }
char *JournalFile::map(qint64) { return nullptr; }
void JournalFile::prefault(qint64, qint64) {}
bool JournalFile::sync(qint64, qint64) { return false; }
QByteArray JournalFile::read(qint64) { return QByteArray(); }
qint64 JournalFile::size() const { return 0; }
bool JournalFile::remove() { return false; }
void JournalFile::close() {}
