/*
 * Encodes a text into an image of one pixel per module and paints it enlarged by a whole number of
 * device pixels. setText() encodes at once, while the module size is worked out at each paint,
 * since it depends on the item's size, codeSide and the window's pixel ratio.
 */
#include "app/gui/pairing/QrCodeItem.hpp"

#include <cmath>

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

namespace kestrune {

namespace {

struct CodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setMipmap(false);
  setSmooth(false);
  setOpaquePainting(false);
  // Another window can have another pixel ratio, which changes the module size.
  connect(this, &QQuickItem::windowChanged, this, [this] { update(); });
}

void QrCodeItem::setCodeSide(qreal side) {
  if (side == codeSide_) return;
  codeSide_ = side;
  emit codeChanged();
  update();
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // Encoding precedes the signals so that their receivers already read the new moduleCount.
  encode();
  emit textChanged();
  emit codeChanged();
  update();
}

void QrCodeItem::encode() {
  // Cleared first, so an empty text or a failed encoding leaves no earlier code on show.
  modules_ = QImage();
  if (text_.isEmpty()) return;
  const QByteArray bytes = text_.toUtf8();
  std::unique_ptr<QRcode, CodeDeleter> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return;
  const int width = code->width;
  QImage image(width, width, QImage::Format_Grayscale8);
  for (int y = 0; y < width; ++y) {
    auto* line = image.scanLine(y);
    // The lowest bit of a libqrencode module says dark; the other bits carry other information and
    // are masked off.
    for (int x = 0; x < width; ++x) line[x] = (code->data[y * width + x] & 1) ? 0 : 255;
  }
  modules_ = std::move(image);
}

void QrCodeItem::paint(QPainter* painter) {
  if (modules_.isNull()) {
    modulePixels_ = 0;
    return;
  }
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int side = static_cast<int>(std::floor(std::min(width(), height()) * ratio));
  const int codeSide = static_cast<int>(std::floor(codeSide_ * ratio));
  const int total = modules_.width() + 2 * quietZoneModules;
  // For 29 modules, a 220-point item, codeSide 186 and ratio 2: 440 / 37 gives 11, 372 / 29 gives
  // 12, so a module takes 11 pixels. An item that is too small still gets 1.
  const int pixels = std::max(1, std::min(side / total, codeSide / modules_.width()));
  if (pixels != modulePixels_) {
    modulePixels_ = pixels;
    emit codeChanged();
  }
  // The code with its quiet zone at exactly `pixels` device pixels a module.
  QImage code(total * pixels, total * pixels, QImage::Format_RGB32);
  code.fill(Qt::white);
  {
    QPainter drawing(&code);
    const QRect inner(quietZoneModules * pixels, quietZoneModules * pixels, modules_.width() * pixels,
                      modules_.width() * pixels);
    drawing.drawImage(inner, modules_.scaled(inner.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
  }
  // Makes one image pixel cover one device pixel when drawn in the item's coordinates.
  code.setDevicePixelRatio(ratio);
  // Whole device pixels from the item's corner, so no module straddles two.
  const int offsetX = std::max(0, (static_cast<int>(std::floor(width() * ratio)) - code.width()) / 2);
  const int offsetY = std::max(0, (static_cast<int>(std::floor(height() * ratio)) - code.height()) / 2);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->drawImage(QPointF(offsetX / ratio, offsetY / ratio), code);
}

}  // namespace kestrune
