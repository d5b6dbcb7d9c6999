/*
 * Stores a position's four numbers together, leaving LocationSource as it was.
 */
#include "kelzoprofile.h"

void KelzoProfile::setLocation(double altitude, double latitude, double longitude, float accuracy)
{
    LocationZ = altitude;
    LocationY = latitude;
    LocationX = longitude;
    LocationAccuracy = accuracy;
}
