// A Qt host on xcb for the tests that draw into native X windows.
#pragma once
#include <functional>

class QApplication;
class QWidget;

namespace XcbHost {

// The process's Qt application on xcb, made on first use; nullptr where there is no X
// display or Qt already runs on another platform (the caller skips its test then).
QApplication* App();

// Serves the main thread's queue and Qt's events until APredicate holds, within the
// pump's bound for a hung run: whether it held.
bool PumpUntil(const std::function<bool()>& APredicate);

// Pumps (as PumpUntil) until the X server shows a picture in AWidget's window: more than
// four colours in a sample every 8th pixel each way, where a flat fill has one or two.
// Whether it did; the last count of colours goes to stderr when it did not.
bool ShowsPicture(QWidget* AWidget);

}  // namespace XcbHost
