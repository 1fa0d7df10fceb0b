// The emulated Tovik kernel driver: a root-enumerated PnP function driver
// whose device instances each run the firmware model (firmware.h) of one
// adapter. Lodera reaches it exactly as it reaches the real driver: through
// the device interface class, CreateFileA and overlapped DeviceIoControl with
// code 0x220000. A second control device takes the fault injections.
//
// Built freestanding (-nostdlib, no exceptions) against mingw-w64's DDK
// headers; the firmware model needs only memcpy/memset, which the kernel
// exports.
#include <ntddk.h>

#include "control.h"
#include "firmware.h"

namespace {

using tovik::emu::FirmwareState;

// {7AC3548C-4E55-49BE-8DB1-F473F4246A58}
const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

// The two low bits of this code are zero, which means METHOD_BUFFERED: input and output arrive in
// one shared system buffer, and RunFirmware relies on that.
constexpr ULONG kCommandCode = 0x220000;
// ParameterName writes the index as one decimal digit, so a limit above 10 would make registry
// names collide.
constexpr ULONG kMaxAdapters = 8;
constexpr ULONG kPoolTag = 0x6B766F54;  // "Tovk"
constexpr ULONG kScratchSize = 2048;

// Lives in the device extension and disappears with the device, so `state` and the interface name,
// which are separate allocations, must be freed before IoDeleteDevice.
struct Adapter {
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;
  UNICODE_STRING interface_name;
  bool interface_registered;
  // Guards every field below and the firmware state.
  KSPIN_LOCK lock;
  FILE_OBJECT* client;  // the one open handle's file object, or null
  bool unplugged;
  bool stalled;
  // Whoever removes the cancel routine from this request owns it and must complete it, which keeps
  // a release and a cancellation from both completing it.
  IRP* pending;  // the request held by a stall
  TovikEmuStats stats;
  FirmwareState* state;
  UCHAR scratch[kScratchSize];  // the request, copied out of the shared buffer
};

struct DriverGlobals {
  DRIVER_OBJECT* driver;
  DEVICE_OBJECT* control;
  UNICODE_STRING parameters;  // Services\<svc>\Parameters
  // Guards adapters and count; taken before no other lock.
  KSPIN_LOCK lock;
  // AddDevice fills a slot and removal sets it back to null without lowering count, so every walk
  // over the array has to skip null entries.
  Adapter* adapters[kMaxAdapters];
  ULONG count;
};

DriverGlobals g;

// Null marks the control device, which is created without an extension. The dispatch routines use
// this to tell fault-injection traffic from adapter traffic.
Adapter* AdapterOf(DEVICE_OBJECT* device) {
  return device == g.control ? nullptr : static_cast<Adapter*>(device->DeviceExtension);
}

// The request must not be touched after this call, because completion may free it. For a buffered
// request, `information` is the number of bytes copied back to the caller.
NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reads Parameters\<name> as a DWORD; `fallback` when it is absent.
ULONG ReadParameter(const wchar_t* name, ULONG fallback) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &g.parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return fallback;
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, name);
  // The registry record ends in variable-length data, and the extra 16 bytes leave ample room for
  // a DWORD. A value too long for the buffer yields a status that NT_SUCCESS rejects, so the
  // fallback stands.
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 16];
  } buffer;
  ULONG length = 0;
  ULONG result = fallback;
  if (NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &buffer,
                                 sizeof(buffer), &length)) &&
      buffer.info.Type == REG_DWORD && buffer.info.DataLength == sizeof(ULONG)) {
    RtlCopyMemory(&result, buffer.info.Data, sizeof(ULONG));
  }
  ZwClose(key);
  return result;
}

// "Id0", "Firmware3": the parameter names of adapter `index`.
void ParameterName(wchar_t* out, const wchar_t* stem, ULONG index) {
  ULONG i = 0;
  for (; stem[i] != 0; ++i) out[i] = stem[i];
  // The caller's buffer must hold the stem, one digit and the terminator: "Firmware" with index 3
  // takes 10 characters of the 16 that AddDevice provides.
  out[i++] = static_cast<wchar_t>(L'0' + index % 10);
  out[i] = 0;
}

Adapter* FindAdapter(ULONG id) {
  KIRQL irql;
  KeAcquireSpinLock(&g.lock, &irql);
  Adapter* found = nullptr;
  // The loop does not stop at a match, so if two adapters share an id, the one in the higher slot
  // is returned.
  for (ULONG i = 0; i < g.count; ++i)
    if (g.adapters[i] != nullptr && g.adapters[i]->state->id == id) found = g.adapters[i];
  KeReleaseSpinLock(&g.lock, irql);
  return found;
}

// Runs one request through the firmware. The caller holds adapter->lock.
// Input and output share the system buffer, so the request is copied first.
ULONG RunFirmware(Adapter* adapter, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Input beyond the scratch buffer is cut off: of a 3000-byte request, the firmware sees the
  // first 2048 bytes.
  if (in > kScratchSize) in = kScratchSize;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (buffer != nullptr) RtlCopyMemory(adapter->scratch, buffer, in);
  // The firmware writes its reply straight into the system buffer while reading from scratch. A
  // request without a buffer is passed with both sizes zero.
  const tovik::emu::StepResult step = tovik::emu::FirmwareStep(
      *adapter->state, adapter->scratch, buffer != nullptr ? in : 0, buffer, buffer ? out : 0);
  ++adapter->stats.exchanges;
  if (step.failed) ++adapter->stats.failures;
  // From here on, commands and opens are refused until a PLUG or RESET clears the flag.
  if (step.leave) adapter->unplugged = true;
  return static_cast<ULONG>(step.reply_size);
}

// Runs when the I/O manager cancels a request held by a stall. It is entered with the system-wide
// cancel spin lock held, which is released first so that it is never nested with the adapter lock.
void CancelPending(DEVICE_OBJECT* device, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Adapter* adapter = AdapterOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->pending == irp) adapter->pending = nullptr;
  ++adapter->stats.cancelled;
  KeReleaseSpinLock(&adapter->lock, irql);
  Complete(irp, STATUS_CANCELLED);
}

// Takes the held request out of the adapter, or null when there is none or
// its cancellation is already under way. The caller holds adapter->lock.
IRP* TakePending(Adapter* adapter) {
  IRP* irp = adapter->pending;
  if (irp == nullptr) return nullptr;
  // The swap is atomic, so a null result means the cancel path has already claimed the request.
  // `pending` is then left for CancelPending to clear, since completing the request here as well
  // would complete it twice.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;  // being cancelled
  adapter->pending = nullptr;
  return irp;
}

// Ends in one of three ways: refused at once, parked in `pending` during a stall, or run through
// the firmware and completed synchronously.
NTSTATUS AdapterControl(Adapter* adapter, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != kCommandCode)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->unplugged) {
    KeReleaseSpinLock(&adapter->lock, irql);
    return Complete(irp, STATUS_NO_SUCH_DEVICE);
  }
  if (adapter->stalled && adapter->pending == nullptr) {
    // The request must be marked before it becomes visible in `pending`, because another thread
    // may complete it as soon as the lock is released. Once marked, the routine has to return
    // STATUS_PENDING, even on the path that completes the request itself.
    IoMarkIrpPending(irp);
    adapter->pending = irp;
    IoSetCancelRoutine(irp, CancelPending);
    // A cancellation that came before the routine was installed would find nothing to call, so the
    // flag is checked again. If the routine is already gone at that point, CancelPending is
    // running and will complete the request once it gets the lock.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      adapter->pending = nullptr;
      KeReleaseSpinLock(&adapter->lock, irql);
      Complete(irp, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    return STATUS_PENDING;
  }
  if (adapter->stalled) {  // one request is held already: refuse the next
    KeReleaseSpinLock(&adapter->lock, irql);
    return Complete(irp, STATUS_DEVICE_BUSY);
  }
  const ULONG reply = RunFirmware(adapter, irp);
  // Completion happens outside the lock, because it can run other drivers' code, which may call
  // back into this one.
  KeReleaseSpinLock(&adapter->lock, irql);
  return Complete(irp, STATUS_SUCCESS, reply);
}

// Must be called without a spin lock held, since IoSetDeviceInterfaceState requires PASSIVE_LEVEL.
// It does nothing when registration failed in AddDevice.
void SetInterface(Adapter* adapter, bool enabled) {
  if (adapter->interface_registered)
    IoSetDeviceInterfaceState(&adapter->interface_name, enabled ? TRUE : FALSE);
}

// Applies one command to the adapter named by its id. State changes happen under the adapter lock,
// while completing a released request and switching the interface are put off until the lock is
// dropped.
NTSTATUS ControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != TOVIK_EMU_CONTROL_CODE ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(TovikEmuRequest))
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  TovikEmuRequest request;
  RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, sizeof(request));
  Adapter* adapter = FindAdapter(request.id);
  if (adapter == nullptr) return Complete(irp, STATUS_NO_SUCH_DEVICE);

  IRP* released = nullptr;
  bool plug_change = false;
  bool plugged = false;
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  FirmwareState& state = *adapter->state;
  NTSTATUS status = STATUS_SUCCESS;
  switch (request.command) {
    case TOVIK_EMU_RESET: {
      // Zero keeps the current version, which has to be read before the reset overwrites the
      // state.
      const ULONG firmware = request.arg0 != 0 ? request.arg0 : state.firmware;
      tovik::emu::FirmwareReset(state, state.id, static_cast<USHORT>(firmware));
      adapter->stalled = false;
      // A request held by the stall is not dropped: it runs below against the freshly reset
      // firmware.
      released = TakePending(adapter);
      RtlZeroMemory(&adapter->stats, sizeof(adapter->stats));
      // The old flag is read before it is cleared, so the interface is switched on only if the
      // adapter was out.
      plug_change = adapter->unplugged;
      plugged = true;
      adapter->unplugged = false;
      break;
    }
    case TOVIK_EMU_FAIL_READ:
      state.faults.fail_read = request.arg0 != 0;
      state.faults.fail_read_address = static_cast<USHORT>(request.arg1);
      break;
    case TOVIK_EMU_BAD_ECHO:
      state.faults.bad_echo = request.arg0 != 0;
      break;
    case TOVIK_EMU_XAP:
      if (request.arg1 < tovik::emu::kChipCount)
        state.chips[request.arg1].xap_stopped = request.arg0 != 0;
      else
        status = STATUS_INVALID_PARAMETER;
      break;
    case TOVIK_EMU_STALL:
      adapter->stalled = request.arg0 != 0;
      if (!adapter->stalled) released = TakePending(adapter);
      break;
    case TOVIK_EMU_UNPLUG:
      plug_change = !adapter->unplugged;
      adapter->unplugged = true;
      plugged = false;
      break;
    case TOVIK_EMU_PLUG:
      plug_change = adapter->unplugged;
      adapter->unplugged = false;
      plugged = true;
      // Outside DFU, plugging in changes only the flag, and the firmware state carries on as it
      // was.
      if (state.in_dfu) tovik::emu::FirmwareReplug(state);
      break;
    case TOVIK_EMU_STATS:
      break;
    case TOVIK_EMU_PEEK:
    case TOVIK_EMU_POKE:
      if (request.arg0 < tovik::emu::kChipCount && request.arg1 < tovik::emu::kChipWords) {
        USHORT& word = state.chips[request.arg0].memory[request.arg1];
        // A poke keeps the low 16 bits, so 0x12345 stores 0x2345. Both commands then report the
        // cell's current content through stats.word.
        if (request.command == TOVIK_EMU_POKE) word = static_cast<USHORT>(request.arg2);
        adapter->stats.word = word;
      } else {
        status = STATUS_INVALID_PARAMETER;
      }
      break;
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  adapter->stats.firmware = state.firmware;
  adapter->stats.in_dfu = state.in_dfu ? 1 : 0;
  // The snapshot is taken before the released request runs, so that exchange is missing from this
  // reply. After a RESET that releases a request, the caller sees 0 exchanges and the next STATS
  // shows 1.
  const TovikEmuStats stats = adapter->stats;
  ULONG reply = 0;
  if (released != nullptr) reply = RunFirmware(adapter, released);
  KeReleaseSpinLock(&adapter->lock, irql);

  if (released != nullptr) Complete(released, STATUS_SUCCESS, reply);
  // The interface follows the plug state, so that discovery stops listing
  // an adapter that has left and the open of its path fails as for a
  // device that is gone.
  if (plug_change) SetInterface(adapter, plugged);

  ULONG_PTR information = 0;
  // A failed command returns no statistics, and an output buffer that is too small gets none
  // either, though the command itself still succeeds.
  if (NT_SUCCESS(status) &&
      stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(TovikEmuStats)) {
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &stats, sizeof(stats));
    information = sizeof(stats);
  }
  return Complete(irp, status, information);
}

NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  if (adapter == nullptr) return Complete(irp, STATUS_SUCCESS);
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  // The system does not enforce share mode 0 on device files, so the
  // adapter serves one client at a time itself.
  if (adapter->unplugged) {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  } else if (adapter->client != nullptr) {
    status = STATUS_DEVICE_BUSY;
  } else {
    adapter->client = file;
  }
  // An open refused because the adapter is unplugged and one refused because it is busy count
  // alike in `refused`.
  if (NT_SUCCESS(status))
    ++adapter->stats.opens;
  else
    ++adapter->stats.refused;
  KeReleaseSpinLock(&adapter->lock, irql);
  return Complete(irp, status);
}

NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  if (adapter != nullptr) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    // The slot is freed at close rather than cleanup, so a new client gets in only after the old
    // file object's last reference is gone.
    if (adapter->client == file) adapter->client = nullptr;
    KeReleaseSpinLock(&adapter->lock, irql);
  }
  return Complete(irp, STATUS_SUCCESS);
}

// Cleanup comes when the last handle closes, whereas close waits for outstanding requests. Without
// this step, a held request would keep its file object alive and the client slot occupied.
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  if (adapter != nullptr) {
    // A handle that goes away takes its held request with it.
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->lock, &irql);
    IRP* held = nullptr;
    if (adapter->pending != nullptr &&
        IoGetCurrentIrpStackLocation(adapter->pending)->FileObject == file) {
      // Null here means CancelPending has the request, and it does its own counting and
      // completing.
      held = TakePending(adapter);
      if (held != nullptr) ++adapter->stats.cancelled;
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    if (held != nullptr) Complete(held, STATUS_CANCELLED);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  return adapter == nullptr ? ControlRequest(irp) : AdapterControl(adapter, irp);
}

// Hands this driver's stack location to the next driver unchanged. The request belongs to the
// lower driver afterwards and must not be used again.
NTSTATUS PassDown(Adapter* adapter, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(adapter->lower, irp);
}

NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  if (adapter == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      SetInterface(adapter, true);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    case IRP_MN_REMOVE_DEVICE: {
      SetInterface(adapter, false);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // Kept in a local for the teardown: the request goes down first, then the adapter leaves the
      // table, its allocations are freed, and the device is detached and deleted. The extension
      // holding `adapter` goes with the device, so deletion comes last.
      DEVICE_OBJECT* lower = adapter->lower;
      IoSkipCurrentIrpStackLocation(irp);
      const NTSTATUS status = IoCallDriver(lower, irp);
      KIRQL irql;
      KeAcquireSpinLock(&g.lock, &irql);
      for (ULONG i = 0; i < g.count; ++i)
        if (g.adapters[i] == adapter) g.adapters[i] = nullptr;
      KeReleaseSpinLock(&g.lock, irql);
      if (adapter->interface_registered) RtlFreeUnicodeString(&adapter->interface_name);
      ExFreePoolWithTag(adapter->state, kPoolTag);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    // Requests not handled here go down with their status untouched, so that the lower drivers'
    // answer stands.
    default:
      return PassDown(adapter, irp);
  }
}

NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  KIRQL irql;
  KeAcquireSpinLock(&g.lock, &irql);
  // The slot number is reserved under the lock but the slot stays null until setup is complete, so
  // FindAdapter cannot meet a half-built adapter.
  const ULONG index = g.count < kMaxAdapters ? g.count++ : kMaxAdapters;
  KeReleaseSpinLock(&g.lock, irql);
  if (index == kMaxAdapters) return STATUS_INSUFFICIENT_RESOURCES;

  wchar_t name[16];
  ParameterName(name, L"Id", index);
  // The registry is read after the lock is released, because Zw calls need PASSIVE_LEVEL. With no
  // values present, index 2 gets id 0x1002 and firmware 0x0200.
  const ULONG id = ReadParameter(name, 0x1000 + index);
  ParameterName(name, L"Firmware", index);
  const ULONG firmware = ReadParameter(name, 0x0200);

  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Adapter), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* adapter = static_cast<Adapter*>(device->DeviceExtension);
  RtlZeroMemory(adapter, sizeof(Adapter));
  adapter->self = device;
  KeInitializeSpinLock(&adapter->lock);
  // The state is used with a spin lock held, where a page fault is not allowed, hence nonpaged
  // pool.
  adapter->state =
      static_cast<FirmwareState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FirmwareState), kPoolTag));
  if (adapter->state == nullptr) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  tovik::emu::FirmwareReset(*adapter->state, id, static_cast<USHORT>(firmware));

  adapter->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (adapter->lower == nullptr) {
    ExFreePoolWithTag(adapter->state, kPoolTag);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  // A failed registration does not fail the device: it stays reachable through the control device
  // but never appears as an interface.
  adapter->interface_registered =
      NT_SUCCESS(IoRegisterDeviceInterface(pdo, &kTovikInterface, nullptr, &adapter->interface_name));
  device->Flags |= DO_BUFFERED_IO;
  // The I/O manager refuses opens while this flag is set, and for devices created in AddDevice the
  // driver must clear it itself.
  device->Flags &= ~DO_DEVICE_INITIALIZING;

  KeAcquireSpinLock(&g.lock, &irql);
  g.adapters[index] = adapter;
  KeReleaseSpinLock(&g.lock, irql);
  return STATUS_SUCCESS;
}

void Unload(DRIVER_OBJECT* driver) {
  (void)driver;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, L"\\DosDevices\\TovikEmuControl");
  IoDeleteSymbolicLink(&link);
  if (g.control != nullptr) IoDeleteDevice(g.control);
  if (g.parameters.Buffer != nullptr) ExFreePoolWithTag(g.parameters.Buffer, kPoolTag);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path) {
  RtlZeroMemory(&g, sizeof(g));
  g.driver = driver;
  KeInitializeSpinLock(&g.lock);

  // "<registry path>\Parameters", where the install writes each adapter's
  // id and firmware version.
  static const wchar_t kSuffix[] = L"\\Parameters";
  const USHORT suffix_bytes = sizeof(kSuffix) - sizeof(wchar_t);
  // Lengths are in bytes and exclude the terminator: a 100-byte path plus the 22-byte suffix gives
  // 122, and the allocation adds 2. The second copy below includes the suffix's terminator and
  // fills exactly that space.
  const USHORT total = static_cast<USHORT>(registry_path->Length + suffix_bytes);
  g.parameters.Buffer =
      static_cast<wchar_t*>(ExAllocatePoolWithTag(PagedPool, total + sizeof(wchar_t), kPoolTag));
  if (g.parameters.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  g.parameters.Length = 0;
  g.parameters.MaximumLength = static_cast<USHORT>(total + sizeof(wchar_t));
  RtlCopyMemory(g.parameters.Buffer, registry_path->Buffer, registry_path->Length);
  RtlCopyMemory(reinterpret_cast<UCHAR*>(g.parameters.Buffer) + registry_path->Length, kSuffix,
                sizeof(kSuffix));
  g.parameters.Length = total;

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;

  UNICODE_STRING device_name;
  UNICODE_STRING link;
  RtlInitUnicodeString(&device_name, L"\\Device\\TovikEmuControl");
  RtlInitUnicodeString(&link, L"\\DosDevices\\TovikEmuControl");
  // Failure here is tolerated: the driver still loads and serves adapters without fault injection,
  // and g.control stays null, which Unload checks.
  if (NT_SUCCESS(IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                &g.control))) {
    g.control->Flags |= DO_BUFFERED_IO;
    g.control->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &device_name);
  }
  return STATUS_SUCCESS;
}
