// The Windows icon file in the repository is the icon the program draws, at
// every size: changing the drawing without writing the file again fails here.
#include "window/app_icon.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vx {
namespace {

// The largest difference in any one channel, alpha included: (10, 20, 30, 255) against (12, 20,
// 25, 255) gives 5.
int channel_gap(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

TEST(AppIcon, TheWindowsIconFileHoldsTheDrawnIconAtEverySize) {
  QFile file(VX_SOURCE_DIR "/packaging/windows/vorlantix.ico");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray ico = file.readAll();
  // The count is read from bytes 4 and 5, so the six-byte header must be there first.
  ASSERT_GE(ico.size(), 6);
  const auto* bytes = reinterpret_cast<const uchar*>(ico.constData());
  const int count = qFromLittleEndian<quint16>(bytes + 4);
  ASSERT_EQ(count, static_cast<int>(APP_ICON_SIZES.size()))
      << "write it again: vorlantix-draw-icon packaging/windows/vorlantix.ico";
  for (int i = 0; i < count; ++i) {
    // Entries of 16 bytes follow the header, so entry 2 starts at 6 + 32 = 38. A single byte
    // cannot hold 256, which is stored as 0.
    const uchar* entry = bytes + 6 + 16 * i;
    const int size = entry[0] == 0 ? 256 : entry[0];
    SCOPED_TRACE(size);
    EXPECT_EQ(size, APP_ICON_SIZES[static_cast<std::size_t>(i)]);
    const auto length = qFromLittleEndian<quint32>(entry + 8);
    const auto offset = qFromLittleEndian<quint32>(entry + 12);
    // Widened before adding, so that a sum of two large 32-bit values cannot wrap round and pass.
    ASSERT_LE(qint64{offset} + length, ico.size());
    const QImage stored =
        QImage::fromData(ico.mid(offset, length), "PNG").convertToFormat(QImage::Format_ARGB32);
    const QImage drawn = app_icon_image(size).convertToFormat(QImage::Format_ARGB32);
    // An image that fails to decode is 0 by 0 and stops the test here, before the loops ask for
    // pixels it lacks.
    ASSERT_EQ(stored.size(), drawn.size());
    int worst = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x)
        worst = std::max(worst, channel_gap(stored.pixel(x, y), drawn.pixel(x, y)));
    }
    // One channel of one pixel decides: a gap of 2 passes, 3 fails.
    EXPECT_LE(worst, 2) << "write it again: vorlantix-draw-icon packaging/windows/vorlantix.ico";
  }
}

}  // namespace
}  // namespace vx
