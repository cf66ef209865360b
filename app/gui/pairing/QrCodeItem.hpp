#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace kestrune {

// A QR code of a text (error correction M), drawn as a camera needs it:
// every module a square of whole device pixels, dark on white, with the
// four-module quiet zone, never smoothed, centred in the item at the largest
// whole module size for the window's device pixel ratio at which the code
// with its quiet zone fits the item and the code alone fits `codeSide`
// points. A text that yields no code leaves the item empty.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(qreal codeSide READ codeSide WRITE setCodeSide NOTIFY codeChanged)
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY codeChanged)
  Q_PROPERTY(int modulePixels READ modulePixels NOTIFY codeChanged)

 public:
  static constexpr int quietZoneModules = 4;

  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  qreal codeSide() const { return codeSide_; }
  void setCodeSide(qreal side);
  // Modules along one side, quiet zone excluded; 0 without a code.
  int moduleCount() const { return modules_.isNull() ? 0 : modules_.width(); }
  // Device pixels per module as last drawn.
  int modulePixels() const { return modulePixels_; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();
  void codeChanged();

 private:
  void encode();

  QString text_;
  // One pixel per module, quiet zone excluded; null without a code.
  QImage modules_;
  int modulePixels_ = 0;
  qreal codeSide_ = 186;
};

}  // namespace kestrune
