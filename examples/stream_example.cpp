// stream_example: converts a second of a generated test picture to MPEG-4 in an MP4 file
// that the program keeps in memory, through a host stream whose handlers are the
// program's own; then writes what the stream holds to a file.
//
//   stream_example [output]        (output: streamed.mp4 in the current folder)
//
// The exit status is 0 when the conversion succeeded, 1 when it failed, 2 when the FFmpeg
// libraries could not be loaded from the LibAV folder beside the program.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/FFmpeg.h"
#include "platform/Dispatcher.h"
#include "runtime/FFLoad.h"
#include "runtime/MemoryProtocol.h"
#include "runtime/MyUtils.h"

namespace {

// README: stream-handlers
// The program's file: bytes in memory and a position. The stream's handlers run on the
// main thread, one at a time (TriggerEventInMainThread, the default).
struct TMemoryFile {
  std::vector<char> Data;
  std::int64_t Position = 0;
};

// The name of the output reaches OnOpen; ASeekable comes in as 1 and is left so: the MP4
// muxer seeks back to fill in sizes and writes its index at the end.
bool OnOpen(void* AFile, void*, const std::string&, int&) {
  *static_cast<TMemoryFile*>(AFile) = TMemoryFile();
  return true;
}

int OnWrite(void* AFile, void*, const void* ABuffer, int ACount) {
  auto& f = *static_cast<TMemoryFile*>(AFile);
  const auto end = static_cast<std::size_t>(f.Position) + static_cast<std::size_t>(ACount);
  if (f.Data.size() < end) f.Data.resize(end);
  std::memcpy(f.Data.data() + f.Position, ABuffer, static_cast<std::size_t>(ACount));
  f.Position += ACount;
  return ACount;
}

// A size query comes as three seeks: (0, soCurrent), (0, soEnd), then back.
std::int64_t OnSeek(void* AFile, void*, std::int64_t AOffset, Platform::TSeekOrigin AOrigin) {
  auto& f = *static_cast<TMemoryFile*>(AFile);
  std::int64_t base = 0;
  if (AOrigin == Platform::TSeekOrigin::soCurrent) base = f.Position;
  if (AOrigin == Platform::TSeekOrigin::soEnd) base = static_cast<std::int64_t>(f.Data.size());
  if (base + AOffset < 0) return -1;
  return f.Position = base + AOffset;
}
// README end

void OnTerminate(void* AEnded, void*) {
  Platform::PostToMainThread([AEnded] { *static_cast<bool*>(AEnded) = true; });
}

}  // namespace

int main(int argc, char** argv) {
  FFLoad::FFLoader->SetLibraryPath(MyUtils::ExePath() + "LibAV");
  if (!FFLoad::FFLoader->Load(FFLoad::CEncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoad::FFLoader->GetLastErrMsg().c_str());
    return 2;
  }

  // README: stream-task
  TMemoryFile file;
  MemoryProtocol::TEventStream stream;  // registered for its lifetime
  stream.SetOnOpen(MemoryProtocol::TStreamOpenEvent::FromFunction(&OnOpen, &file));
  stream.SetOnWrite(MemoryProtocol::TStreamWriteEvent::FromFunction(&OnWrite, &file));
  stream.SetOnSeek(MemoryProtocol::TStreamSeekEvent::FromFunction(&OnSeek, &file));

  // -memory gives the stream's address (of its TStream) for the file that follows; the
  // name picks the format and reaches OnOpen, and no file of that name is made.
  const auto address = reinterpret_cast<std::intptr_t>(static_cast<Platform::TStream*>(&stream));
  auto task = std::make_unique<FFmpeg::TFFmpeg>();
  if (task->ParseOptions("-f lavfi -i testsrc2=duration=1:size=320x240:rate=25 -c:v mpeg4 "
                         "-memory " + std::to_string(address) + " memory.mp4") < 0) {
    std::fprintf(stderr, "%s\n", task->LastErrMsg().c_str());
    return 1;
  }
  bool ended = false;
  task->FOnTerminate = Platform::TNotifyEvent::FromFunction(&OnTerminate, &ended);
  task->Start(true);
  // The main thread runs the stream's handlers, and the end, as the task hands them over.
  while (!ended)
    if (!Platform::ProcessMainThreadQueue()) Platform::WaitForMainThreadWork(-1);
  const bool failed = task->HasError();
  if (failed) std::fprintf(stderr, "%s\n", task->ErrorText().c_str());
  task.reset();  // the task closes the stream (OnClose) and lets go of it
  // README end
  if (failed) return 1;

  const std::string output = argc > 1 ? argv[1] : "streamed.mp4";
  std::FILE* out = std::fopen(output.c_str(), "wb");
  const bool written = out && std::fwrite(file.Data.data(), 1, file.Data.size(), out) == file.Data.size();
  if (out) std::fclose(out);
  std::printf("%zu bytes of MP4 written through the stream into %s\n", file.Data.size(),
              output.c_str());
  return written ? 0 : 1;
}
