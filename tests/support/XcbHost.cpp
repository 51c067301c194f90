/*
 * Gives tests a Qt application on the xcb platform and a way to wait until a native window really
 * shows a picture. App returns the process's existing application only when it runs on xcb;
 * otherwise it makes one once, after forcing the platform through QT_QPA_PLATFORM. PumpUntil wraps
 * the main thread's pump so each poll also serves Qt's events, and ShowsPicture polls window grabs
 * through it.
 */
#include "XcbHost.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "MainThreadPump.h"

namespace XcbHost {

QApplication* App() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
    return QGuiApplication::platformName() == "xcb" ? app : nullptr;
  if (!std::getenv("DISPLAY")) return nullptr;
  qputenv("QT_QPA_PLATFORM", "xcb");
  // QApplication keeps argc and argv for its whole life, so they are static and outlive this call.
  static int argc = 1;
  static char name[] = "ostrevan_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

bool PumpUntil(const std::function<bool()>& APredicate) {
  return MainThreadPump::PumpUntil([&] {
    QApplication::processEvents();
    return APredicate();
  });
}

bool ShowsPicture(QWidget* AWidget) {
  std::size_t colours = 0;
  const bool shown = PumpUntil([&] {
    const QImage shot = AWidget->screen()->grabWindow(AWidget->winId()).toImage();
    std::set<QRgb> seen;
    for (int y = 0; y < shot.height(); y += 8)
      for (int x = 0; x < shot.width(); x += 8) seen.insert(shot.pixel(x, y));
    colours = seen.size();
    return colours > 4;
  });
  if (!shown) std::fprintf(stderr, "the window shows %zu colours\n", colours);
  return shown;
}

}  // namespace XcbHost
