/*
 * Turns a window object into the delivery function through which the setup worker posts its
 * results.
 */
#include "fenster/arbeiter.h"

#include <QMetaObject>

#include <utility>

namespace vtro::fenster {

einrichtung::Zustellung AufFenster(QObject* empfaenger) {
  return [empfaenger](std::function<void()> f) {
    QMetaObject::invokeMethod(empfaenger, std::move(f), Qt::QueuedConnection);
  };
}

}  // namespace vtro::fenster
