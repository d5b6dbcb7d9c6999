/*
 * Holds plain values that start as null strings, zeros and false until they are filled in.
 */
#ifndef KELZO_KELZOPROFILE_H
#define KELZO_KELZOPROFILE_H

#include <QString>

/// The device, application, operator and position record at the head of every batch.
struct KelzoProfile
{
    int SDKType = 0;
    QString SDKVersion;
    QString ApplicationId;
    QString ApplicationType;
    QString ApplicationChannel;
    QString ApplicationVersion;
    QString UserId;
    // Starts at 0, which KelzoWire names OPERATOR, while an event's own code starts at -1, OTHER.
    int ConnectionType = 0;
    bool IsRoaming = false;
    int SessionRestartTime = 0;
    QString Operator;
    QString OperatorName;
    QString CountryISO;
    QString DeviceBrand;
    QString DeviceModel;
    QString DeviceVersion;
    QString Product;
    QString OperatingSystemVersion;
    QString OperatorConnectionType;
    QString SIM;
    QString LocationSource;
    double LocationZ = 0.0;
    double LocationY = 0.0;
    double LocationX = 0.0;
    float LocationAccuracy = 0.0f;

    // Altitude comes first; the three coordinates are all doubles, so a swapped order still
    // compiles.
    void setLocation(double altitude, double latitude, double longitude, float accuracy);
};

#endif
