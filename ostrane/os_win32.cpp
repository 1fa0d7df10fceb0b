#include <windows.h>

#include <cstdio>
#include <cstring>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::GetCurrentThreadId());
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::GetCurrentProcessId());
}

void ProgramName(char* out, std::size_t size) {
  if (size == 0) return;
  char path[MAX_PATH] = {};
  DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) path[0] = '\0';
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  std::snprintf(out, size, "%s", name);
}

namespace {

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
// the file, atomically with respect to other appenders. Handles are not
// inheritable.
HANDLE OpenForAppend(const char* path) {
  return ::CreateFileA(path, FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

FileHandle ToHandle(HANDLE file) {
  return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(file);
}

}  // namespace

FileHandle OpenAppend(const char* path) {
  return ToHandle(OpenForAppend(path));
}

FileHandle OpenAppendStartingWith(const char* path, const char* first, std::size_t size,
                                  bool& created) {
  created = false;
  // Written complete under a private name, then moved to the real name,
  // which fails when another process was first.
  char temporary[MAX_PATH + 32];
  int length = std::snprintf(temporary, sizeof temporary, "%s.%lu.tmp", path,
                             static_cast<unsigned long>(::GetCurrentProcessId()));
  if (length > 0 && static_cast<std::size_t>(length) < sizeof temporary) {
    HANDLE file = ::CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      bool written = WriteAll(file, first, size);
      ::CloseHandle(file);
      if (written && ::MoveFileExA(temporary, path, 0)) created = true;
      if (!created) ::DeleteFileA(temporary);
    }
  }
  HANDLE file = OpenForAppend(path);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  LARGE_INTEGER file_size{};
  if (!created && ::GetFileSizeEx(file, &file_size) && file_size.QuadPart == 0) {
    created = WriteAll(file, first, size);
  }
  return ToHandle(file);
}

FileHandle StandardError() {
  return ToHandle(::GetStdHandle(STD_ERROR_HANDLE));
}

bool Append(FileHandle file, const char* data, std::size_t size) {
  return file != kNoFile && WriteAll(reinterpret_cast<HANDLE>(file), data, size);
}

void Close(FileHandle file) {
  if (file != kNoFile && file != StandardError()) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace ostrane
