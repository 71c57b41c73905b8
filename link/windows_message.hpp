// The system's words for a Windows error code, shared by the Windows
// platform files of the link (link_winsock.cpp, tls_schannel.cpp), which
// alone include this header.
#pragma once

#include <windows.h>

#include <cstring>
#include <span>

// The message without its closing full stop and line end, in `text`;
// false, `text` untouched, where the system has none for `code`.
inline bool windows_message(DWORD code, std::span<char> text) {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text.data(), static_cast<DWORD>(text.size()), nullptr);
  while (length > 0 && std::strchr(" .\r\n", text[length - 1]) != nullptr) {
    --length;
  }
  if (length == 0) {
    return false;
  }
  text[length] = '\0';
  return true;
}
