// The icon files in the repository, the Windows icon and the Linux icon
// theme's PNG files, are the icon the program draws, at every size: changing
// the drawing without writing the files again fails here.
#include "window/app_icon.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vx {
namespace {

// The largest difference in any one channel, alpha included: (10, 20, 30, 255) against (12, 20,
// 25, 255) gives 5.
int channel_gap(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// The largest difference in any channel of any pixel between a stored
// picture and the icon drawn at its size.
int worst_gap(const QImage& picture, int size) {
  const QImage stored = picture.convertToFormat(QImage::Format_ARGB32);
  const QImage drawn = app_icon_image(size).convertToFormat(QImage::Format_ARGB32);
  if (stored.size() != drawn.size()) return 255;
  int worst = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x)
      worst = std::max(worst, channel_gap(stored.pixel(x, y), drawn.pixel(x, y)));
  }
  return worst;
}

TEST(AppIcon, TheWindowsIconFileHoldsTheDrawnIconAtEverySize) {
  QFile file(VX_SOURCE_DIR "/packaging/windows/vorlantix.ico");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray ico = file.readAll();
  ASSERT_GE(ico.size(), 6);
  const auto* bytes = reinterpret_cast<const uchar*>(ico.constData());
  const int count = qFromLittleEndian<quint16>(bytes + 4);
  ASSERT_EQ(count, static_cast<int>(APP_ICON_SIZES.size()))
      << "write it again: vorlantix-draw-icon packaging/windows/vorlantix.ico";
  for (int i = 0; i < count; ++i) {
    const uchar* entry = bytes + 6 + 16 * i;
    const int size = entry[0] == 0 ? 256 : entry[0];
    SCOPED_TRACE(size);
    EXPECT_EQ(size, APP_ICON_SIZES[static_cast<std::size_t>(i)]);
    const auto length = qFromLittleEndian<quint32>(entry + 8);
    const auto offset = qFromLittleEndian<quint32>(entry + 12);
    ASSERT_LE(qint64{offset} + length, ico.size());
    const QImage stored = QImage::fromData(ico.mid(offset, length), "PNG");
    EXPECT_LE(worst_gap(stored, size), 2)
        << "write it again: vorlantix-draw-icon packaging/windows/vorlantix.ico";
  }
}

class AppIconTheme : public testing::TestWithParam<int> {};

TEST_P(AppIconTheme, ItsFileHoldsTheDrawnIcon) {
  const int size = GetParam();
  const QString file = QStringLiteral(VX_SOURCE_DIR "/packaging/icons/hicolor/%1x%1/apps/%2.png")
                           .arg(size)
                           .arg(QString::fromLatin1(APP_ICON_THEME_NAME));
  const QImage stored(file, "PNG");
  ASSERT_FALSE(stored.isNull())
      << qPrintable(file) << " is missing: vorlantix-draw-icon --theme packaging/icons/hicolor";
  EXPECT_LE(worst_gap(stored, size), 2)
      << "write it again: vorlantix-draw-icon --theme packaging/icons/hicolor";
}

INSTANTIATE_TEST_SUITE_P(EverySize, AppIconTheme, testing::ValuesIn(APP_ICON_THEME_SIZES),
                         [](const testing::TestParamInfo<int>& size) {
                           return std::to_string(size.param) + "px";
                         });

}  // namespace
}  // namespace vx
