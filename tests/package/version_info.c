/* Reads the VERSIONINFO block of each file named on the command line with
 * GetFileVersionInfo, as Explorer's Properties does, and checks its fixed
 * file and product versions and its FileVersion and ProductVersion texts
 * against the release this was built with, and that it states a copyright
 * (LegalCopyright, which Properties shows). Exit code 0 when all agree. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lodera/version.h"

static int CheckFile(const char* path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  void* block;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  int failures = 0;
  static const char* const kTexts[] = {"FileVersion", "ProductVersion"};
  size_t i;

  if (size == 0) {
    printf("FAIL %s: no version information (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }
  block = malloc(size);
  if (block == NULL || !GetFileVersionInfoA(path, 0, size, block) ||
      !VerQueryValueA(block, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
    printf("FAIL %s: unreadable version information\n", path);
    free(block);
    return 1;
  }
  {
    const DWORD ms = MAKELONG(LODERA_VERSION_MINOR, LODERA_VERSION_MAJOR);
    const DWORD ls = MAKELONG(0, LODERA_VERSION_PATCH);
    if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls ||
        fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) {
      printf("FAIL %s: fixed versions %08lx.%08lx / %08lx.%08lx\n", path,
             (unsigned long)fixed->dwFileVersionMS, (unsigned long)fixed->dwFileVersionLS,
             (unsigned long)fixed->dwProductVersionMS, (unsigned long)fixed->dwProductVersionLS);
      ++failures;
    }
  }
  for (i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i) {
    char query[64];
    char* text = NULL;
    snprintf(query, sizeof query, "\\StringFileInfo\\040904b0\\%s", kTexts[i]);
    if (!VerQueryValueA(block, query, (void**)&text, &length) || text == NULL ||
        strcmp(text, LODERA_VERSION_STRING) != 0) {
      printf("FAIL %s: %s is '%s'\n", path, kTexts[i], text ? text : "(none)");
      ++failures;
    }
  }
  {
    char* text = NULL;
    if (!VerQueryValueA(block, "\\StringFileInfo\\040904b0\\LegalCopyright", (void**)&text, &length) ||
        text == NULL || strncmp(text, "Copyright ", 10) != 0) {
      printf("FAIL %s: LegalCopyright is '%s'\n", path, text ? text : "(none)");
      ++failures;
    }
  }
  if (failures == 0) printf("ok   %s: %s\n", path, LODERA_VERSION_STRING);
  free(block);
  return failures;
}

int main(int argc, char** argv) {
  int failures = 0;
  int i;
  if (argc < 2) {
    printf("usage: version_info FILE...\n");
    return 2;
  }
  for (i = 1; i < argc; ++i) failures += CheckFile(argv[i]);
  return failures == 0 ? 0 : 1;
}
