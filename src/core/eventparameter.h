#ifndef KELZO_EVENTPARAMETER_H
#define KELZO_EVENTPARAMETER_H

#include <QString>

/// One name/value parameter of a recorded event.
struct EventParameter
{
    QString Name;
    QString Value;
};
Q_DECLARE_TYPEINFO(EventParameter, Q_MOVABLE_TYPE);

#endif
