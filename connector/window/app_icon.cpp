#include "app_icon.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

int px(double figure) {
  return static_cast<int>(std::lround(figure));
}

}  // namespace

// A dark tile in the window's own colours with a white "V" for Vorlantix
// above two green print layers. The layers are placed on whole pixels, so
// that they stay crisp lines at the small sizes.
QImage app_icon_image(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = size;

  QLinearGradient tile(0, 0, 0, s);
  tile.setColorAt(0, QColor("#15596b"));
  tile.setColorAt(1, QColor("#091820"));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  const double radius = s * 0.2;
  painter.drawRoundedRect(QRectF(0, 0, s, s), radius, radius);

  const int layer = std::max(1, px(s * 0.07));
  const int gap = std::max(1, px(s * 0.05));
  const int bottom = px(s * 0.85);
  const int margin = px(s * 0.2);
  painter.setBrush(QColor("#2ec27e"));
  painter.drawRect(QRect(margin, bottom - layer, size - 2 * margin, layer));
  const int upper_margin = std::max(margin + 1, px(s * 0.3));
  painter.drawRect(QRect(upper_margin, bottom - 2 * layer - gap, size - 2 * upper_margin, layer));

  const double stroke = std::max(1.5, s * 0.13);
  QPen mark(QColor("#ffffff"), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(mark);
  painter.setBrush(Qt::NoBrush);
  const double top = s * 0.2 + stroke / 2;
  const double point = bottom - 2 * layer - gap - gap - stroke / 2;
  QPainterPath v;
  v.moveTo(s * 0.27, top);
  v.lineTo(s * 0.5, point);
  v.lineTo(s * 0.73, top);
  painter.drawPath(v);
  return image;
}

QIcon app_icon() {
  QIcon icon;
  for (int size : APP_ICON_SIZES) icon.addPixmap(QPixmap::fromImage(app_icon_image(size)));
  return icon;
}

namespace {

void put16(QByteArray& out, int value) {
  const auto v = qToLittleEndian(static_cast<quint16>(value));
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put32(QByteArray& out, qint64 value) {
  const auto v = qToLittleEndian(static_cast<quint32>(value));
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

QByteArray app_icon_png(int size) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  app_icon_image(size).save(&buffer, "PNG");
  return png;
}

// ICONDIR, then an ICONDIRENTRY per image, then the images: each a whole PNG
// file, which Windows reads for every size since Vista.
QByteArray app_icon_ico() {
  std::array<QByteArray, APP_ICON_SIZES.size()> images;
  for (std::size_t i = 0; i < images.size(); ++i) images[i] = app_icon_png(APP_ICON_SIZES[i]);
  QByteArray out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon
  put16(out, static_cast<int>(images.size()));
  qint64 offset = 6 + 16 * static_cast<qint64>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = APP_ICON_SIZES[i];
    out.append(static_cast<char>(size >= 256 ? 0 : size));  // 0 means 256
    out.append(static_cast<char>(size >= 256 ? 0 : size));
    out.append('\0');  // no palette
    out.append('\0');  // reserved
    put16(out, 1);     // colour planes
    put16(out, 32);    // bits per pixel
    put32(out, images[i].size());
    put32(out, offset);
    offset += images[i].size();
  }
  for (const QByteArray& image : images) out.append(image);
  return out;
}

}  // namespace vx
