// Which device sockets the library talks to. A socket is a driver's word
// about an adapter: its replies become chip data and shared caches, so a
// socket that another ordinary user put in place, or one in a directory
// where anybody may put or replace sockets, is refused rather than trusted.
#pragma once

namespace lodera::platform {

// The error of a refused device socket; never an errno, and never taken from
// a driver's status (device_io.cpp turns statuses outside errno's range into
// EPROTO).
inline constexpr int kDeviceSocketRefused = 0x10000002;

// Why the calling thread's latest device socket was refused; empty before any.
const char* DeviceSocketRefusalText();

// 0 when the socket at `path` may be used: it belongs to root or to this
// user, and its directory is not writable by others. kDeviceSocketRefused
// (with errno set and the text above naming the path and the owner) when
// not. A path that is missing, or not a socket, is left to the connect,
// which reports it with its own errno.
int CheckDeviceSocket(const char* path);

}  // namespace lodera::platform
