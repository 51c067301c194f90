// Compiled, never run: a host program's file built with the warnings a host may turn on
// (-Wall -Wextra, and -Wsign-conversion -Werror here) and with what Ostrevan::Components
// gives a host. The public headers, and creating and freeing the objects a host makes,
// must compile clean under them.
#include <memory>

#include "components/FFDecode.h"
#include "components/FFEncode.h"
#include "components/FFLog.h"
#include "components/FFPlay.h"
#include "components/gui/PlayerWindowBinding.h"
#include "engine/FFmpeg.h"
#include "platform/Application.h"
#include "platform/Dispatcher.h"
#include "platform/Object.h"
#include "runtime/FFLoad.h"
#include "runtime/MemoryProtocol.h"
#include "runtime/MyUtils.h"

int HostWarningsCheck(Platform::TComponent& AOwner, int AIndex) {
  delete new FFmpeg::TFFmpeg();
  delete new FFEncode::TVEDavirev();
  delete new FFPlay::TZAVereve();
  auto log = std::make_unique<FFLog::TVEDovedo>();
  auto decoder = std::make_unique<FFDecode::TVIZoravaz>();
  auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
  delete new MemoryProtocol::TEventStream();
  auto* child = new Platform::TComponent(&AOwner);
  return AOwner.Components(AIndex) == child ? AOwner.ComponentCount() : 0;
}
