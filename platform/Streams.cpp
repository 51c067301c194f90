/*
 * Implements a byte-stream abstraction with two backings: a growable in-memory byte vector and a
 * POSIX file descriptor. The base TStream builds GetSize, ReadBuffer and WriteBuffer on the
 * virtual Read, Write and Seek, so each backing supplies only those and SetSize. Each backing
 * keeps one current position that Read and Write advance. Failure to open, create or resize raises
 * a stream exception carrying the system's error text, while short reads and writes show only in
 * the returned count.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Format.h"

namespace Platform {

namespace {

// Turns an errno value into the system's message text, used in the exception messages below.
std::string ErrnoText(int AError) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf
  return strerror_r(AError, buf, sizeof buf);
}

// Maps the seek origin to an lseek whence value; a value outside the three enumerators falls out
// of the switch and is treated as a seek from the beginning.
int Whence(TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case TSeekOrigin::soBeginning: return SEEK_SET;
    case TSeekOrigin::soCurrent: return SEEK_CUR;
    case TSeekOrigin::soEnd: return SEEK_END;
  }
  return SEEK_SET;
}

}  // namespace

// TStream

std::int64_t TStream::GetSize() {
  // The current position is read first and restored afterwards, so asking for the size leaves the
  // stream where it was: at position 5 in a 20-byte stream this returns 20 and the position is 5
  // again.
  const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// A count of zero succeeds without calling Read; any read shorter than asked, end of data
// included, raises EStreamError.
void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  if (ACount != 0 && Read(ABuffer, ACount) != ACount) throw EStreamError("Stream read error");
}

// As ReadBuffer: zero bytes never reach Write, and any short write raises EStreamError.
void TStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  if (ACount != 0 && Write(ABuffer, ACount) != ACount) throw EStreamError("Stream write error");
}

// TMemoryStream

std::int64_t TMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  const std::int64_t size = static_cast<std::int64_t>(FData.size());
  // Nothing is copied for a non-positive count, or when the position is at or past the end, where
  // a seek may have left it.
  if (ACount <= 0 || FPosition >= size) return 0;
  // Example: 10 bytes held, position 8, count 5 gives n = 2, and the position ends at 10.
  const std::int64_t n = std::min(ACount, size - FPosition);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  // Bytes past the current size grow the vector; bytes already in range are overwritten in place.
  const std::int64_t end = FPosition + ACount;
  // a position beyond the end (after a seek) leaves zero bytes in the gap
  if (end > static_cast<std::int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
  FPosition = end;
  return ACount;
}

std::int64_t TMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  std::int64_t base = 0;
  switch (AOrigin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = FPosition; break;
    case TSeekOrigin::soEnd: base = static_cast<std::int64_t>(FData.size()); break;
  }
  const std::int64_t position = base + AOffset;
  // A target before the start is refused with -1 and the position stays; a target past the end is
  // accepted, and the data grows only on the next Write.
  if (position < 0) return -1;
  FPosition = position;
  return FPosition;
}

void TMemoryStream::SetSize(std::int64_t ANewSize) {
  // A negative size is refused before anything is resized.
  if (ANewSize < 0) throw EStreamError("Stream write error");
  // Growing fills the new bytes with zeros.
  FData.resize(static_cast<size_t>(ANewSize));
  // Shrinking below the position pulls the position back to the new end.
  if (FPosition > ANewSize) FPosition = ANewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  // shrink_to_fit asks the vector to release its capacity as well, not only its contents.
  FData.shrink_to_fit();
  FPosition = 0;
}

// TFileStream

TFileStream::TFileStream(const std::string& AFileName, unsigned AMode) : FFileName(AFileName) {
  // fmCreate is tested as its whole bit pattern, so a mode must carry all of its bits to create.
  // It opens read-write and empties an existing file.
  if ((AMode & fmCreate) == fmCreate) {
    // O_CLOEXEC keeps the descriptor from passing to programs started through exec.
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError(Format("Cannot create file \"%s\". %s", AFileName.c_str(),
                                 ErrnoText(errno).c_str()));
    return;
  }
  int flags = O_RDONLY;
  // Only the low two bits choose the access; the value 3, like fmOpenRead, opens read-only.
  switch (AMode & 0x3) {
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
  }
  FHandle = ::open(AFileName.c_str(), flags | O_CLOEXEC);
  if (FHandle < 0)
    throw EFOpenError(Format("Cannot open file \"%s\". %s", AFileName.c_str(),
                             ErrnoText(errno).c_str()));
}

TFileStream::~TFileStream() {
  // Closes the descriptor only when one was opened.
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  std::int64_t done = 0;
  auto* p = static_cast<std::uint8_t*>(ABuffer);
  // Loops because read may return fewer bytes than asked. Interrupted calls are retried, and end
  // of file or an error ends the loop with the count moved so far.
  while (done < ACount) {
    const ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(ACount - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or error
    done += n;
  }
  return done;
}

std::int64_t TFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  std::int64_t done = 0;
  const auto* p = static_cast<const std::uint8_t*>(ABuffer);
  // Loops over partial writes the same way; an interrupted call is retried, and an error returns
  // the bytes written so far.
  while (done < ACount) {
    const ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(ACount - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

std::int64_t TFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  // A failing lseek becomes -1, as TStream::Seek promises.
  const off_t result = ::lseek(FHandle, static_cast<off_t>(AOffset), Whence(AOrigin));
  return result < 0 ? -1 : static_cast<std::int64_t>(result);
}

void TFileStream::SetSize(std::int64_t ANewSize) {
  // The position is taken before truncating because ftruncate leaves the file offset alone. The
  // position is moved back to the new end only when it would lie beyond it.
  const std::int64_t position = GetPosition();
  int rc;
  // A truncation interrupted by a signal is retried; any other failure raises EStreamError with
  // the system text.
  do {
    rc = ::ftruncate(FHandle, static_cast<off_t>(ANewSize));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw EStreamError(ErrnoText(errno));
  if (position > ANewSize) Seek(ANewSize, TSeekOrigin::soBeginning);
}

bool FileExists(const std::string& AFileName) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts.
  return ::stat(AFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace Platform
