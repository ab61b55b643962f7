// The window's hand-over for the setup worker: a queued call to a receiver on the window's
// thread. Qt runs queued calls to one receiver in the order they were posted and drops those
// for a receiver that is gone.
#pragma once

#include <QObject>

#include "einrichtung/arbeiter.h"

namespace vtro::fenster {

using Arbeiter = einrichtung::Arbeiter;

einrichtung::Zustellung AufFenster(QObject* empfaenger);

}  // namespace vtro::fenster
