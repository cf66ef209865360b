/*
 * Passes each posted message body to the callback given at construction, or drops it when that
 * callback is empty.
 */
#include "app/gui/adapter/SupportScriptBridge.hpp"

namespace kestrune {

SupportScriptBridge::SupportScriptBridge(Receiving receive, QObject* parent)
    : QObject(parent), receive_(std::move(receive)) {}

void SupportScriptBridge::post(const QString& body) {
  if (receive_) receive_(body);
}

}  // namespace kestrune
