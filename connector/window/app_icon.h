// The program's own icon, drawn for each size a desktop asks for rather than
// scaled from one picture, so that it stays sharp from a 16 px taskbar entry
// at 100 % to a 256 px tile at 200 %. The Windows program carries the same
// picture as vorlantix.ico (packaging/windows), and a Linux desktop's menu the
// same picture from the icon theme's files (packaging/icons); both are
// written by vorlantix-draw-icon.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>

#include <array>

namespace vx {

// The sizes the icon is drawn at, in pixels: Windows' small and large icons
// at 100 % to 200 % scaling, and the Start menu's and Explorer's tiles.
inline constexpr std::array<int, 10> APP_ICON_SIZES{16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

// The sizes of those that the freedesktop icon theme (hicolor) has folders
// for; a menu scales from the nearest one.
inline constexpr std::array<int, 8> APP_ICON_THEME_SIZES{16, 24, 32, 48, 64, 96, 128, 256};

// The file name the desktop entry's Icon key names, without ".png".
inline constexpr const char* APP_ICON_THEME_NAME = "vorlantix-connector";

// The icon drawn at `size` × `size` pixels.
QImage app_icon_image(int size);

// Every size in one icon, for the window and the notification area's menu.
QIcon app_icon();

// The icon drawn at `size` × `size` pixels as a PNG file.
QByteArray app_icon_png(int size);

// A Windows icon file holding every size, each as a PNG image.
QByteArray app_icon_ico();

}  // namespace vx
