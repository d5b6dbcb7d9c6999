#ifndef KELZO_INSTALLID_H
#define KELZO_INSTALLID_H

#include <QString>

/**
 * A random id of this installation, in the form of the device digest (32 lower-case hex digits),
 * for hosts whose devices have no IMEI and so would all share the digest of the empty text. It is
 * made once and kept in the file "KelzoInstallId" beside the offline store; removing the file (or
 * the application's data) makes a new one.
 */
class InstallId
{
public:
    /// The id kept in `folder` (the working directory when empty), made and kept there first if
    /// there is none; empty when no id could be kept (the folder cannot be written).
    static QString readOrCreate(const QString &folder);
    /// The file's name, without a folder.
    static QString fileName();
};

#endif
