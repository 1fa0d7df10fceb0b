// The codes that Lodera records as a thread's last error. Their values are the
// public names hosts see (lodera/spifns.h), so the two cannot drift.
#pragma once

#include <lodera/spifns.h>

namespace lodera {

enum ErrorCode : int {
  kErrGeneral = SPIFNS_ERR_FAILED,                        // HVCMD too long, invalid variable, ...
  kErrOutOfMemory = SPIFNS_ERR_OUT_OF_MEMORY,             // "Out of memory"
  kErrNoDeviceForDelays = SPIFNS_ERR_NO_DEVICE_SELECTED,  // "Cannot Set Delays with no device ..."
  kErrSharedMemory = SPIFNS_ERR_SHARED_MEMORY,       // "Error allocating shared memory for ..."
  kErrTooManyStreams = SPIFNS_ERR_TOO_MANY_STREAMS,  // "Too many streams"
  kErrInvalidStream = SPIFNS_ERR_INVALID_STREAM,     // "Invalid stream"
  kErrLegacyAssigned = SPIFNS_ERR_LEGACY_STREAM_ASSIGNED,  // "Legacy stream already assigned"
  kErrInvalidAddress = SPIFNS_ERR_INVALID_ADDRESS,         // "Invalid address", value: the address
  kErrTooLong = SPIFNS_ERR_TOO_LONG,                       // "Read or write too long"
  kErrNoDevice = SPIFNS_ERR_NOT_FOUND,                     // no device, unknown id, mapping file
  kErrOpenDriver = SPIFNS_ERR_DRIVER_OPEN,                 // "...: Unable to open USB driver"
  kErrDriverIo = SPIFNS_ERR_DRIVER_IO,               // "...: Driver IO failed / timed out / ..."
  kErrDeviceFailed = SPIFNS_ERR_DEVICE_FAILED,       // the adapter answered with a failure
  kErrFirmwareTooOld = SPIFNS_ERR_FIRMWARE_TOO_OLD,  // "... USB-SPI firmware too old"
};

}  // namespace lodera
