#include "runtime/SDL2Stubs.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "platform/Library.h"

namespace SDL2Stubs {

SDL2_ENTRY_POINTS(OSTREVAN_STUB_DEFINE, OSTREVAN_STUB_DEFINE)

TSDLLoader* SDLLoader = nullptr;

std::mutex& WindowLock() {
  // Never destroyed: a player's thread may still draw while the statics go at exit.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void SDL2FixupStubs(const std::string& ALibName, Platform::HMODULE AHandle) {
  SDL2_ENTRY_POINTS(OSTREVAN_STUB_FIXUP, OSTREVAN_STUB_FIXUP_OPTIONAL)
  if (SDLLoader) SDLLoader->Refresh();
}

void SDL2UnfixStubs() {
  if (SDLLoader) SDLLoader->QuitAll();
  SDL2_ENTRY_POINTS(OSTREVAN_STUB_UNFIX, OSTREVAN_STUB_UNFIX)
  if (SDLLoader) SDLLoader->Refresh();
}

namespace {

// The libraries of the GL stack: the vendor-neutral EGL and GLX front ends and their
// dispatch, the GL and GLES front ends, Mesa's vendor libraries and its drivers.
bool IsGraphicsLibrary(const std::string& APath) {
  const std::string name = APath.substr(APath.rfind('/') + 1);
  return name.rfind("libEGL", 0) == 0 || name.rfind("libGL", 0) == 0 ||
         name.rfind("libglapi", 0) == 0 || APath.find("/dri/") != std::string::npos;
}

int CollectGraphicsLibrary(dl_phdr_info* AInfo, size_t, void* AList) {
  if (AInfo->dlpi_name && *AInfo->dlpi_name && IsGraphicsLibrary(AInfo->dlpi_name))
    static_cast<std::vector<std::string>*>(AList)->push_back(AInfo->dlpi_name);
  return 0;
}

}  // namespace

void KeepGraphicsLibraries() {
  std::vector<std::string> loaded;
  dl_iterate_phdr(CollectGraphicsLibrary, &loaded);
  // Opened again only if loaded already, and marked never to be unloaded.
  for (const std::string& path : loaded)
    if (void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
}

TThreadDataRelease::~TThreadDataRelease() {
  if (SDL_TLSCleanup) SDL_TLSCleanup();
}

// ---- TSDLLoader ------------------------------------------------------------------------

namespace {

bool ContainsText(const Platform::TStringList& AList, const std::string& AText) {
  for (const std::string& item : AList.Items())
    if (::strcasecmp(item.c_str(), AText.c_str()) == 0) return true;
  return false;
}

// Sets AName to AValue, or removes it when AValue is empty.
void SetDriverVariable(const char* AName, const std::string& AValue) {
  if (AValue.empty())
    ::unsetenv(AName);
  else
    ::setenv(AName, AValue.c_str(), 1);
}

std::string Text(const char* AText) { return AText ? std::string(AText) : std::string(); }

}  // namespace

TSDLLoader::TSDLLoader() { Refresh(); }

TSDLLoader::~TSDLLoader() {
  QuitAll();
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  DropDisplay();
  if (FXcb) Platform::FreeLibrary(FXcb);
  FXcb = nullptr;
}

void TSDLLoader::Refresh() {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  FSDLVersion = SDL_version{};
  if (SDL_GetVersion) SDL_GetVersion(&FSDLVersion);
  FAudioDrivers.Clear();
  if (SDL_GetNumAudioDrivers && SDL_GetAudioDriver)
    for (int i = 0, n = SDL_GetNumAudioDrivers(); i < n; ++i)
      FAudioDrivers.Add(Text(SDL_GetAudioDriver(i)));
  FVideoDrivers.Clear();
  if (SDL_GetNumVideoDrivers && SDL_GetVideoDriver)
    for (int i = 0, n = SDL_GetNumVideoDrivers(); i < n; ++i)
      FVideoDrivers.Add(Text(SDL_GetVideoDriver(i)));
}

bool TSDLLoader::Init(Platform::TObject* AClient, const std::string& AAudioDriver,
                      const std::string& AVideoDriver, bool AWithVideo) {
  // The whole start-up under the lock: two clients starting at once start SDL2 once.
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  if (!SDL_Init) {
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  if (WasInit(AClient)) return true;

  if (!AAudioDriver.empty() && !ContainsText(FAudioDrivers, AAudioDriver)) {
    FLastErrMsg = Platform::Format("Audio driver \"%s\" not available", AAudioDriver.c_str());
    return false;
  }
  SetDriverVariable("SDL_AUDIODRIVER", AAudioDriver);
  if (!AVideoDriver.empty() && !ContainsText(FVideoDrivers, AVideoDriver)) {
    FLastErrMsg = Platform::Format("Video driver \"%s\" not available", AVideoDriver.c_str());
    return false;
  }
  SetDriverVariable("SDL_VIDEODRIVER", AVideoDriver);
  SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  // SDL would install handlers for SIGINT and SIGTERM: the signals are the host's.
  SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");

  Uint32 flags = SDL_INIT_TIMER | SDL_INIT_AUDIO;
  if (AWithVideo) flags |= SDL_INIT_VIDEO;
  if (SDL_Init(flags) != 0) {
    FLastErrMsg = Platform::Format("Could not initialize SDL2: %s", Text(SDL_GetError()).c_str());
    Quit(AClient);
    return false;
  }
  FClients.push_back(AClient);
  ++FGeneration;
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
  FCurrentAudioDriver = Text(SDL_GetCurrentAudioDriver());
  FCurrentVideoDriver = Text(SDL_GetCurrentVideoDriver());
  if (strcasecmp(FCurrentVideoDriver.c_str(), "x11") == 0) KeepDisplay();
  FAudioDevices.Clear();
  for (int i = 0, n = SDL_GetNumAudioDevices(0); i < n; ++i)
    FAudioDevices.Add(Text(SDL_GetAudioDeviceName(i, 0)));
  return true;
}

bool TSDLLoader::WasInit(Platform::TObject* AClient) {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  if (FClients.empty()) return false;
  if (std::find(FClients.begin(), FClients.end(), AClient) == FClients.end())
    FClients.push_back(AClient);
  return true;
}

void TSDLLoader::Quit(Platform::TObject* AClient) {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  if (AClient)
    FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
  else
    FClients.clear();
  if (FClients.empty()) DoQuitAll();
}

void TSDLLoader::QuitAll() {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  DoQuitAll();
}

void TSDLLoader::AddBeforeQuit(void (*AProc)()) {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  if (std::find(FBeforeQuit.begin(), FBeforeQuit.end(), AProc) == FBeforeQuit.end()) FBeforeQuit.push_back(AProc);
}

void TSDLLoader::RemoveBeforeQuit(void (*AProc)()) {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  std::erase(FBeforeQuit, AProc);
}

void TSDLLoader::DoQuitAll() {
  for (void (*proc)() : FBeforeQuit) proc();
  ++FGeneration;
  FClients.clear();
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.Clear();
  if (SDL_Quit) SDL_Quit();
}

namespace {
// The XCB calls the loader makes (libxcb.so.1, the library under SDL2's Xlib). XCB, unlike
// Xlib, never ends the process when a connection breaks: a server that has gone away
// leaves the loader's connection broken, and closing it is still safe.
using TXcbConnect = void* (*)(const char* ADisplayName, int* AScreen);
using TXcbHasError = int (*)(void* AConnection);
using TXcbDisconnect = void (*)(void* AConnection);
}  // namespace

void TSDLLoader::KeepDisplay() {
  const char* env = std::getenv("DISPLAY");
  const std::string display = env ? env : "";
  if (FXConnection && display == FXDisplay) return;
  if (!FXcb) FXcb = Platform::LoadLibrary("libxcb.so.1");
  if (!FXcb) return;
  const auto connect = reinterpret_cast<TXcbConnect>(Platform::GetProcAddress(FXcb, "xcb_connect"));
  const auto has_error =
      reinterpret_cast<TXcbHasError>(Platform::GetProcAddress(FXcb, "xcb_connection_has_error"));
  const auto disconnect =
      reinterpret_cast<TXcbDisconnect>(Platform::GetProcAddress(FXcb, "xcb_disconnect"));
  if (!connect || !has_error || !disconnect) return;
  // The display SDL2's driver has just connected to (DISPLAY): the new connection comes
  // while SDL2's are up, so the server cannot be resetting under it.
  void* connection = connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (has_error(connection)) {
    disconnect(connection);
    return;
  }
  DropDisplay();
  FXConnection = connection;
  FXDisplay = display;
}

void TSDLLoader::DropDisplay() {
  if (!FXConnection) return;
  if (const auto disconnect =
          reinterpret_cast<TXcbDisconnect>(Platform::GetProcAddress(FXcb, "xcb_disconnect")))
    disconnect(FXConnection);
  FXConnection = nullptr;
  FXDisplay.clear();
}

std::string TSDLLoader::GetRendererTextureFormats(const SDL_RendererInfo& AInfo) const {
  std::string result;
  if (!SDL_GetPixelFormatName) return result;
  for (Uint32 i = 0; i < AInfo.num_texture_formats && i < std::size(AInfo.texture_formats); ++i) {
    if (i > 0) result += ", ";
    result += Text(SDL_GetPixelFormatName(AInfo.texture_formats[i]));
  }
  return result;
}

std::string TSDLLoader::CurrentAudioDriver() const {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  return FCurrentAudioDriver;
}

std::string TSDLLoader::CurrentVideoDriver() const {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  return FCurrentVideoDriver;
}

std::string TSDLLoader::LastErrMsg() const {
  std::lock_guard<Platform::TCriticalSection> g(FLock);
  return FLastErrMsg;
}

// ---- Initialization and finalization ---------------------------------------------------

namespace {
int GInitCount = 0;  // constant-initialized: safe before any constructor runs
}

TUnitInit::TUnitInit() {
  if (GInitCount++ == 0) SDLLoader = new TSDLLoader;
}

TUnitInit::~TUnitInit() {
  if (--GInitCount == 0) {
    delete SDLLoader;
    SDLLoader = nullptr;
  }
}

}  // namespace SDL2Stubs
