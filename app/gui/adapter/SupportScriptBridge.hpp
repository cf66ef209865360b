#pragma once

#include <functional>

#include <QObject>
#include <QString>

namespace kestrune {

// The one object the support page's scripts can reach through the web
// channel: it takes a message body as JSON text and nothing else. It has no
// properties, so the page can read nothing through it.
class SupportScriptBridge final : public QObject {
  Q_OBJECT

 public:
  using Receiving = std::function<void(const QString& body)>;

  explicit SupportScriptBridge(Receiving receive, QObject* parent = nullptr);

  // Called by the page's shim for each postMessage.
  Q_INVOKABLE void post(const QString& body);

 private:
  Receiving receive_;
};

}  // namespace kestrune
