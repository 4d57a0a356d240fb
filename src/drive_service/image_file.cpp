#include "drive_service/image_file.h"

#include <algorithm>
#include <optional>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#endif

namespace dorvane {

namespace {

constexpr const char* kNegativeOffset = "an offset before the start of the file";
constexpr const char* kNothingTaken = "the file took no bytes";

}  // namespace

#ifdef _WIN32

namespace {

std::string WideToUtf8(const wchar_t* text, int length) {
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
  if (bytes > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> Utf8ToWide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int length = static_cast<int>(s.size());
  const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), length, nullptr, 0);
  if (chars <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(chars), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), length, out.data(), chars);
  return out;
}

// The system's text for an error, without the full stop and line end that
// Windows puts after it: the window's error report adds its own full stop.
std::string SystemText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length > 0 ? WideToUtf8(text, static_cast<int>(length)) : std::string();
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(error) : out;
}

OVERLAPPED At(std::int64_t offset, HANDLE done) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  ov.hEvent = done;
  return ov;
}

constexpr std::size_t kMaxChunk = 1u << 30;

}  // namespace

struct ImageFile::Native {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE ioDone = nullptr;  // signalled when a read or write has finished
  ~Native() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (ioDone) ::CloseHandle(ioDone);
  }
};

Result<std::unique_ptr<ImageFile>> ImageFile::OpenFile(const std::string& utf8Path, bool writable) {
  const std::optional<std::wstring> wide = Utf8ToWide(utf8Path);
  if (!wide) return Status::Failure(SystemText(ERROR_NO_UNICODE_TRANSLATION));
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Status::Failure("is a directory");

  auto native = std::make_unique<Native>();
  // Sharing reading and writing but not deleting: others may use the image
  // meanwhile, but nobody can rename or delete it under us. Overlapped, though
  // every call waits for its result: Windows runs the requests on a handle
  // opened for synchronous use one at a time, and a write would wait behind
  // the background flush.
  native->handle = ::CreateFileW(wide->c_str(), writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (native->handle == INVALID_HANDLE_VALUE) return Status::Failure(SystemText(::GetLastError()));
  switch (::GetFileType(native->handle)) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_CHAR: return Status::Failure("is a character device");
    case FILE_TYPE_PIPE: return Status::Failure("is a FIFO");
    default: return Status::Failure("is not a file");
  }
  native->ioDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!native->ioDone) return Status::Failure(SystemText(::GetLastError()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native->handle, &size)) size.QuadPart = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(native->handle, &info))
    return Status::Failure(SystemText(::GetLastError()));
  const FileIdentity identity{info.dwVolumeSerialNumber,
                              (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return std::unique_ptr<ImageFile>(new ImageFile(std::move(native), utf8Path, size.QuadPart, identity));
}

Result<std::size_t> ImageFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> into) const {
  if (offset < 0) return Status::Failure(kNegativeOffset);
  std::size_t done = 0;
  while (done < into.size()) {
    const DWORD want = static_cast<DWORD>(std::min(into.size() - done, kMaxChunk));
    OVERLAPPED ov = At(offset + static_cast<std::int64_t>(done), native_->ioDone);
    DWORD got = 0;
    if (!::ReadFile(native_->handle, into.data() + done, want, nullptr, &ov)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      if (error != ERROR_IO_PENDING) return Status::Failure(SystemText(error));
    }
    if (!::GetOverlappedResult(native_->handle, &ov, &got, TRUE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      return Status::Failure(SystemText(error));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<std::size_t> ImageFile::WriteAt(std::int64_t offset, std::span<const std::uint8_t> from) const {
  if (offset < 0) return Status::Failure(kNegativeOffset);
  std::size_t done = 0;
  while (done < from.size()) {
    const DWORD want = static_cast<DWORD>(std::min(from.size() - done, kMaxChunk));
    OVERLAPPED ov = At(offset + static_cast<std::int64_t>(done), native_->ioDone);
    DWORD put = 0;
    if (!::WriteFile(native_->handle, from.data() + done, want, nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING)
      return Status::Failure(SystemText(::GetLastError()));
    if (!::GetOverlappedResult(native_->handle, &ov, &put, TRUE))
      return Status::Failure(SystemText(::GetLastError()));
    if (put == 0) return Status::Failure(kNothingTaken);
    done += put;
  }
  return done;
}

Status ImageFile::Sync() const {
  if (::FlushFileBuffers(native_->handle)) return {};
  return Status::Failure(SystemText(::GetLastError()));
}

bool ImageFile::StillAtPath() const { return true; }

#else  // POSIX

static_assert(sizeof(off_t) == 8, "image offsets need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace {

Status CheckKind(mode_t mode) {
  // A real disk or card is as good an image as a file.
  if (S_ISREG(mode) || S_ISBLK(mode)) return {};
  if (S_ISFIFO(mode)) return Status::Failure("is a FIFO");
  if (S_ISSOCK(mode)) return Status::Failure("is a socket");
  if (S_ISCHR(mode)) return Status::Failure("is a character device");
  if (S_ISDIR(mode)) return Status::Failure("is a directory");
  return Status::Failure("is not a file");
}

std::string SystemText(int error) { return std::strerror(error); }

}  // namespace

struct ImageFile::Native {
  int fd = -1;
  ~Native() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<ImageFile>> ImageFile::OpenFile(const std::string& utf8Path, bool writable) {
  const char* path = utf8Path.c_str();
  // Looked at before opening, so that no device is ever opened: opening some
  // has effects of its own (a tape rewinds, a watchdog starts).
  struct stat st {};
  if (::stat(path, &st) != 0) return Status::Failure(SystemText(errno));
  if (Status kind = CheckKind(st.st_mode); !kind.ok()) return kind;

  auto native = std::make_unique<Native>();
  // Non-blocking, so that a FIFO put there since cannot hold the open up; the
  // check below then refuses it.
  do {
    native->fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (native->fd < 0 && errno == EINTR);
  if (native->fd < 0) return Status::Failure(SystemText(errno));
  if (::fstat(native->fd, &st) != 0) return Status::Failure(SystemText(errno));
  if (Status kind = CheckKind(st.st_mode); !kind.ok()) return kind;
  // Root may write anything; an image that nobody may write is still refused,
  // as it is for everyone else.
  if (writable && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return Status::Failure(SystemText(EACCES));
  const int flags = ::fcntl(native->fd, F_GETFL);
  if (flags < 0 || ::fcntl(native->fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Status::Failure(SystemText(errno));

  // Through lseek rather than st_size, which is 0 for a block device.
  const off_t size = ::lseek(native->fd, 0, SEEK_END);
  // Made absolute, so that the check before each write still looks at the
  // same place after the program's working folder has changed.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(utf8Path, ec);
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return std::unique_ptr<ImageFile>(new ImageFile(std::move(native), ec ? utf8Path : absolute.string(),
                                                  size < 0 ? 0 : size, identity));
}

Result<std::size_t> ImageFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> into) const {
  if (offset < 0) return Status::Failure(kNegativeOffset);
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(native_->fd, into.data() + done, into.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Failure(SystemText(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::size_t> ImageFile::WriteAt(std::int64_t offset, std::span<const std::uint8_t> from) const {
  if (offset < 0) return Status::Failure(kNegativeOffset);
  std::size_t done = 0;
  while (done < from.size()) {
    const ssize_t put = ::pwrite(native_->fd, from.data() + done, from.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Status::Failure(SystemText(errno));
    }
    if (put == 0) return Status::Failure(kNothingTaken);
    done += static_cast<std::size_t>(put);
  }
  return done;
}

Status ImageFile::Sync() const {
#ifdef __APPLE__
  // fsync only hands the data to the drive, whose cache may still lose it.
  if (::fcntl(native_->fd, F_FULLFSYNC) == 0) return {};
  if (::fsync(native_->fd) == 0) return {};  // file systems that have no full sync
  return Status::Failure(SystemText(errno));
#else
  while (::fdatasync(native_->fd) != 0)
    if (errno != EINTR) return Status::Failure(SystemText(errno));
  return {};
#endif
}

bool ImageFile::StillAtPath() const {
  struct stat open {}, named {};
  if (::fstat(native_->fd, &open) != 0 || open.st_nlink == 0) return false;
  if (::stat(path_.c_str(), &named) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

#endif

Result<std::unique_ptr<ImageFile>> ImageFile::Open(const std::string& utf8Path) {
  return OpenFile(utf8Path, true);
}

Result<std::unique_ptr<ImageFile>> ImageFile::OpenForReading(const std::string& utf8Path) {
  return OpenFile(utf8Path, false);
}

ImageFile::ImageFile(std::unique_ptr<Native> native, std::string path, std::int64_t size,
                     FileIdentity identity)
    : native_(std::move(native)), path_(std::move(path)), sizeAtOpen_(size), identity_(identity) {}

ImageFile::~ImageFile() = default;

}  // namespace dorvane
