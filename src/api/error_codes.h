// The codes that Lodera records as a thread's last error.
#pragma once

namespace lodera {

enum ErrorCode : int {
  kErrGeneral = 1,              // HVCMD too long, invalid variable, SPIMUL range, device id
  kErrOutOfMemory = 257,        // "Out of memory"
  kErrNoDeviceForDelays = 258,  // "Cannot Set Delays with no device selected"
  kErrSharedMemory = 260,       // "Error allocating shared memory for ..."
  kErrTooManyStreams = 261,     // "Too many streams"
  kErrInvalidStream = 262,      // "Invalid stream"
  kErrLegacyAssigned = 263,     // "Legacy stream already assigned"
  kErrInvalidAddress = 265,     // "Invalid address", value: the address
  kErrTooLong = 266,            // "Read or write too long"
  kErrNoDevice = 514,           // no device, unknown id, mapping-file syntax
  kErrOpenDriver = 515,         // "...: Unable to open USB driver"
  kErrDriverIo = 516,           // "...: Driver IO failed / timed out / Failed to create event"
  kErrDeviceFailed = 517,       // the adapter answered with a failure
  kErrFirmwareTooOld = 520,     // "... USB-SPI firmware too old"
};

}  // namespace lodera
